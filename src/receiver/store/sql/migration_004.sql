-- The SHA-256 of each stored body, so that a body posted again (a
-- daemon retries when it missed the answer) is stored once. Kept
-- as long as a daemon may retry, apart from the frames' retention.
CREATE TABLE batch_digests (
  digest TEXT PRIMARY KEY,
  received_at BIGINT NOT NULL);

CREATE INDEX batch_digests_by_received ON batch_digests (received_at);
