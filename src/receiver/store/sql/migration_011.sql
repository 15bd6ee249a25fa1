-- A database written before incidents existed holds frames but no
-- incident, so its next report would open one that starts then. The
-- known-bad frames it holds up to the newest one now are read into
-- incidents after the receiver serves, in steps, oldest capture
-- first: `captured_at` and `frame_id` are where the next step goes
-- on from. The row goes once they are all read.
CREATE TABLE incident_rebuild (
  last_frame_id BIGINT NOT NULL,
  captured_at BIGINT NOT NULL,
  frame_id BIGINT NOT NULL);

INSERT INTO incident_rebuild (last_frame_id, captured_at, frame_id)
  SELECT (SELECT MAX(id) FROM frames), (SELECT MIN(captured_at) FROM frames WHERE kind = 'known-bad'), 0
  WHERE EXISTS (SELECT 1 FROM frames WHERE kind = 'known-bad') AND NOT EXISTS (SELECT 1 FROM incidents);
