-- Receivers sharing one database deliver each outbox row once: a
-- sender leases the rows of one mail or post to itself before it
-- sends them, `claimed_by` its name and `claimed_until` when the
-- lease ends (Unix seconds). Delivered or failed rows are let go
-- at once; the rows of a sender that was killed go to whichever
-- sender comes next after their lease ended.
ALTER TABLE notification_outbox ADD COLUMN claimed_by TEXT;

ALTER TABLE notification_outbox ADD COLUMN claimed_until BIGINT NOT NULL DEFAULT 0;

CREATE INDEX notification_outbox_leased ON notification_outbox (claimed_until);
