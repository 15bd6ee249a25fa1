-- What operators say about incidents: an acknowledgement ("I am on
-- it") or a note, with who said it and when (Unix seconds). Kept
-- apart from incident_events, whose rows are the incident's own
-- changes of state, which the member notices and the counts read.
CREATE TABLE incident_remarks (
  id {{id}},
  incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
  at BIGINT NOT NULL,
  kind TEXT NOT NULL,
  author TEXT NOT NULL,
  body TEXT NOT NULL);

CREATE INDEX incident_remarks_by_incident ON incident_remarks (incident_id, id);

-- Silences: while one holds (starts_at <= now < ends_at), the
-- incidents it matches send no notification. A NULL matcher
-- matches anything; ending a silence early moves its end to then.
CREATE TABLE silences (
  id {{id}},
  exchange_id BIGINT,
  member_asn BIGINT,
  source_mac TEXT,
  label TEXT,
  starts_at BIGINT NOT NULL,
  ends_at BIGINT NOT NULL,
  reason TEXT NOT NULL,
  author TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  ended_by TEXT);

CREATE INDEX silences_by_end ON silences (ends_at);
