-- The offenders of a time window, the overview's query, read from
-- the index alone: a range of capture times holds every column it
-- groups and counts, whether or not one exchange is asked for.
CREATE INDEX frames_by_time ON frames (kind, captured_at, exchange_id, source_mac, label);

-- It takes over from the index by exchange, which SQLite could not
-- use for "this exchange or any" and which made every stored frame
-- cost one more index entry.
DROP INDEX IF EXISTS frames_by_exchange;
