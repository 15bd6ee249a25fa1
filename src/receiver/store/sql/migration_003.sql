-- How many records the sending daemon withheld from this batch's
-- minute because a storm hit its caps: they were seen, not sent.
ALTER TABLE batches ADD COLUMN withheld BIGINT NOT NULL DEFAULT 0;
