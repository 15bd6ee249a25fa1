-- The open incidents by their last frame, for the look at what went quiet
-- that every batch takes first. Open and long quiet are rarely both true,
-- but judged apart each holds for much of the table, and the index on
-- (state, last_seen) was passed over for a read of every incident: a cost
-- that grew with the incidents kept. This index holds the open ones only.
CREATE INDEX incidents_open_by_last_seen ON incidents (last_seen) WHERE state = 'open';
