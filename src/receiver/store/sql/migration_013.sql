-- Operators' sessions ended before their time (signed out): a session
-- cookie is checked against its key alone, so receivers sharing the
-- database, or the same receiver started again, learn here that it no
-- longer holds. A row is kept until the session would have expired.
CREATE TABLE ended_sessions (
  session_id TEXT PRIMARY KEY,
  expires_at BIGINT NOT NULL);

CREATE INDEX ended_sessions_by_expiry ON ended_sessions (expires_at);
