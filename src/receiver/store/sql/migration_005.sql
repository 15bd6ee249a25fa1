-- Counts per source MAC, label and hour, written with the frames
-- and kept longer than they are, so that the overview of a long
-- window adds up hours rather than frames. The member is the one
-- the export gave the MAC when the frames arrived.
CREATE TABLE hourly_history (
  kind TEXT NOT NULL,
  hour BIGINT NOT NULL,
  exchange_id BIGINT NOT NULL,
  source_mac TEXT NOT NULL,
  label TEXT NOT NULL,
  frames BIGINT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  member_asn BIGINT,
  member_name TEXT NOT NULL,
  PRIMARY KEY (kind, hour, exchange_id, source_mac, label)){{keyed}};

CREATE INDEX hourly_history_by_mac ON hourly_history (source_mac, hour);

CREATE INDEX hourly_history_by_member ON hourly_history (member_asn, hour);

-- The same per day: a window of months adds up days.
CREATE TABLE daily_history (
  kind TEXT NOT NULL,
  day BIGINT NOT NULL,
  exchange_id BIGINT NOT NULL,
  source_mac TEXT NOT NULL,
  label TEXT NOT NULL,
  frames BIGINT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (kind, day, exchange_id, source_mac, label)){{keyed}};

-- Records the daemons counted but did not send, by hour of receipt.
CREATE TABLE withheld_history (hour BIGINT PRIMARY KEY, records BIGINT NOT NULL);

-- One row per incident: a member (or, without one, a MAC) sending
-- one label on one exchange LAN. `subject` is "AS<n>" or the MAC.
CREATE TABLE incidents (
  id {{id}},
  exchange_id BIGINT NOT NULL,
  subject TEXT NOT NULL,
  member_asn BIGINT,
  member_name TEXT NOT NULL,
  label TEXT NOT NULL,
  state TEXT NOT NULL,
  opened_at BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  resolved_at BIGINT,
  reopen_count BIGINT NOT NULL,
  frames BIGINT NOT NULL);

CREATE INDEX incidents_by_subject ON incidents (exchange_id, subject, label, id);

CREATE INDEX incidents_by_state ON incidents (state, last_seen);

CREATE TABLE incident_days (
  incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
  day BIGINT NOT NULL,
  frames BIGINT NOT NULL,
  PRIMARY KEY (incident_id, day));

CREATE TABLE incident_macs (
  incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
  source_mac TEXT NOT NULL,
  PRIMARY KEY (incident_id, source_mac));

-- Every change of state with its time, oldest first by id.
CREATE TABLE incident_events (
  id {{id}},
  incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
  at BIGINT NOT NULL,
  event TEXT NOT NULL);

CREATE INDEX incident_events_by_incident ON incident_events (incident_id, id);

-- The frames a database already holds become its history.
INSERT INTO hourly_history (kind, hour, exchange_id, source_mac, label, frames, first_seen, last_seen,
  member_asn, member_name)
  SELECT kind, captured_at - ((captured_at % 3600) + 3600) % 3600, exchange_id, source_mac, label,
  COUNT(*), MIN(captured_at), MAX(captured_at), NULL, '' FROM frames
  GROUP BY kind, captured_at - ((captured_at % 3600) + 3600) % 3600, exchange_id, source_mac, label;

INSERT INTO daily_history (kind, day, exchange_id, source_mac, label, frames, first_seen, last_seen)
  SELECT kind, hour - ((hour % 86400) + 86400) % 86400, exchange_id, source_mac, label,
  SUM(frames), MIN(first_seen), MAX(last_seen) FROM hourly_history
  GROUP BY kind, hour - ((hour % 86400) + 86400) % 86400, exchange_id, source_mac, label;
