-- One row per quarantine run a member's port went through: the
-- report as posted, and what its page lists.
CREATE TABLE quarantine_runs (
  id {{id}},
  received_at BIGINT NOT NULL,
  sender TEXT NOT NULL,
  asn BIGINT,
  member_name TEXT NOT NULL,
  verdict TEXT NOT NULL,
  profile TEXT NOT NULL,
  started TEXT NOT NULL,
  ended TEXT NOT NULL,
  frames BIGINT NOT NULL,
  broken_checks TEXT NOT NULL,
  report TEXT NOT NULL);

CREATE INDEX quarantine_runs_by_member ON quarantine_runs (asn, received_at);
