-- The same counts per calendar month: a window of a year adds up
-- a dozen months and the days at its ends, not every day of every
-- sender in it.
CREATE TABLE monthly_history (
  kind TEXT NOT NULL,
  month BIGINT NOT NULL,
  exchange_id BIGINT NOT NULL,
  source_mac TEXT NOT NULL,
  label TEXT NOT NULL,
  frames BIGINT NOT NULL,
  first_seen BIGINT NOT NULL,
  last_seen BIGINT NOT NULL,
  PRIMARY KEY (kind, month, exchange_id, source_mac, label)){{keyed}};

INSERT INTO monthly_history (kind, month, exchange_id, source_mac, label, frames, first_seen, last_seen)
  SELECT kind, {{month_of_day}}, exchange_id, source_mac, label, SUM(frames), MIN(first_seen),
  MAX(last_seen) FROM daily_history GROUP BY kind, {{month_of_day}}, exchange_id, source_mac, label;

-- On PostgreSQL the frames are kept in a partition per day of
-- receipt, so that retention drops whole days rather than
-- deleting millions of rows one by one. Frame ids carry on from
-- the table's own numbering; the key holds the receive time
-- because a partitioned table's keys must.
{{postgresql}}ALTER TABLE frames RENAME TO frames_unpartitioned;

{{postgresql}}ALTER INDEX frames_by_mac RENAME TO frames_unpartitioned_by_mac;

{{postgresql}}ALTER INDEX frames_by_batch RENAME TO frames_unpartitioned_by_batch;

{{postgresql}}ALTER INDEX frames_by_received RENAME TO frames_unpartitioned_by_received;

{{postgresql}}ALTER INDEX frames_by_time RENAME TO frames_unpartitioned_by_time;

{{postgresql}}ALTER TABLE frames_unpartitioned RENAME CONSTRAINT frames_pkey TO frames_unpartitioned_pkey;

{{postgresql}}CREATE SEQUENCE frames_id_sequence;

{{postgresql}}SELECT setval('frames_id_sequence',
  COALESCE((SELECT MAX(id) FROM frames_unpartitioned), 0) + 1, false);

{{postgresql}}CREATE TABLE frames (
  id BIGINT NOT NULL DEFAULT nextval('frames_id_sequence'),
  batch_id BIGINT NOT NULL REFERENCES batches (id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  exchange_id BIGINT NOT NULL,
  source_mac TEXT NOT NULL,
  label TEXT NOT NULL,
  frame BYTEA NOT NULL,
  captured_at BIGINT NOT NULL,
  captured_nanos BIGINT NOT NULL,
  received_at BIGINT NOT NULL,
  interface_addresses TEXT NOT NULL,
  sender TEXT NOT NULL,
  PRIMARY KEY (id, received_at)) PARTITION BY RANGE (received_at);

{{postgresql}}ALTER SEQUENCE frames_id_sequence OWNED BY frames.id;

{{postgresql}}CREATE INDEX frames_by_mac ON frames (source_mac, captured_at);

{{postgresql}}CREATE INDEX frames_by_batch ON frames (batch_id);

{{postgresql}}CREATE INDEX frames_by_received ON frames (received_at);

{{postgresql}}CREATE INDEX frames_by_time ON frames (kind, captured_at, exchange_id, source_mac, label);

{{postgresql}}DO $$ DECLARE day BIGINT; BEGIN
  FOR day IN SELECT DISTINCT received_at - ((received_at % 86400) + 86400) % 86400
  FROM frames_unpartitioned LOOP
  EXECUTE format('CREATE TABLE %I PARTITION OF frames FOR VALUES FROM (%s) TO (%s)',
  'frames_' || to_char(to_timestamp(day) AT TIME ZONE 'UTC', 'YYYYMMDD'), day, day + 86400); END LOOP; END $$;

{{postgresql}}INSERT INTO frames (id, batch_id, kind, exchange_id, source_mac, label, frame, captured_at,
  captured_nanos, received_at, interface_addresses, sender)
  SELECT id, batch_id, kind, exchange_id, source_mac, label, frame, captured_at, captured_nanos,
  received_at, interface_addresses, sender FROM frames_unpartitioned;

-- How much later than captured the frames of each day of receipt
-- arrived, at least and at most (seconds; negative where a
-- daemon's clock runs ahead): what the frames of a span of
-- capture times can have as receive times, and so which
-- partitions hold them.
{{postgresql}}CREATE TABLE frame_receipt_lags (
  day BIGINT PRIMARY KEY,
  earliest BIGINT NOT NULL,
  latest BIGINT NOT NULL);

{{postgresql}}INSERT INTO frame_receipt_lags (day, earliest, latest)
  SELECT received_at - ((received_at % 86400) + 86400) % 86400, MIN(received_at - captured_at),
  MAX(received_at - captured_at) FROM frames_unpartitioned
  GROUP BY received_at - ((received_at % 86400) + 86400) % 86400;

{{postgresql}}DROP TABLE frames_unpartitioned;
