-- One row per accepted upload: who sent it and when.
CREATE TABLE batches (
  id {{id}},
  kind TEXT NOT NULL,
  sender TEXT NOT NULL,
  received_at BIGINT NOT NULL,
  frame_count BIGINT NOT NULL);

-- One row per frame. Sender and receive time are repeated from the
-- batch so that listings need no join.
CREATE TABLE frames (
  id {{id}},
  batch_id BIGINT NOT NULL REFERENCES batches (id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  exchange_id BIGINT NOT NULL,
  source_mac TEXT NOT NULL,
  label TEXT NOT NULL,
  frame {{bytes}} NOT NULL,
  captured_at BIGINT NOT NULL,
  captured_nanos BIGINT NOT NULL,
  received_at BIGINT NOT NULL,
  interface_addresses TEXT NOT NULL,
  sender TEXT NOT NULL);

CREATE INDEX frames_by_exchange ON frames (kind, exchange_id, captured_at);

CREATE INDEX frames_by_mac ON frames (source_mac, captured_at);

CREATE INDEX frames_by_batch ON frames (batch_id);

CREATE INDEX frames_by_received ON frames (received_at);

CREATE INDEX batches_by_received ON batches (received_at);
