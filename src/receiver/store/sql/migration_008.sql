-- What is to be told to whom about an incident, written in the
-- transaction of the event that causes it, so that an event is
-- never kept without its notifications nor the other way round.
-- The sender marks a row sent only once the server took it.
-- `recipient` holds mail addresses ("a@x,b@y") or a webhook's
-- host and key (never its URL, which may carry a secret);
-- `delivery` is the first row of the mail that carried the row,
-- so a digest of many rows counts as one mail.
CREATE TABLE notification_outbox (
  id {{id}},
  incident_id BIGINT NOT NULL REFERENCES incidents (id) ON DELETE CASCADE,
  event TEXT NOT NULL,
  event_at BIGINT NOT NULL,
  audience TEXT NOT NULL,
  channel TEXT NOT NULL,
  recipient TEXT NOT NULL,
  member_asn BIGINT,
  created_at BIGINT NOT NULL,
  state TEXT NOT NULL,
  held BIGINT NOT NULL,
  attempts BIGINT NOT NULL,
  next_attempt_at BIGINT NOT NULL,
  sent_at BIGINT,
  delivery BIGINT,
  last_error TEXT NOT NULL);

CREATE INDEX notification_outbox_due ON notification_outbox (state, next_attempt_at);

CREATE INDEX notification_outbox_by_incident ON notification_outbox (incident_id, id);

CREATE INDEX notification_outbox_by_sent ON notification_outbox (sent_at);
