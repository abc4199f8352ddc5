-- migrate:no-transaction
-- migrate:up
-- The list of event kinds is a CHECK, which SQLite cannot change in place: the table is
-- rebuilt under foreign keys off, keeping every row with its id.
PRAGMA foreign_keys = OFF;

-- migrate:statement-begin
BEGIN IMMEDIATE;
-- migrate:statement-end

CREATE TABLE playback_session_events_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id BLOB NOT NULL REFERENCES playback_sessions (id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('started', 'playing', 'paused', 'buffering', 'seek',
                              'software_fallback', 'lowered', 'client_error', 'ended')),
  position_ms INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT ''
) STRICT;

INSERT INTO playback_session_events_new (id, session_id, at, kind, position_ms, detail)
SELECT id, session_id, at, kind, position_ms, detail FROM playback_session_events;

-- Event ids are never reused: the new table carries on from the old one's counter, which may
-- be above the highest id left.
DELETE FROM sqlite_sequence WHERE name = 'playback_session_events_new';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'playback_session_events_new', seq FROM sqlite_sequence WHERE name = 'playback_session_events';

DROP TABLE playback_session_events;
ALTER TABLE playback_session_events_new RENAME TO playback_session_events;
CREATE INDEX playback_session_events_session ON playback_session_events (session_id, id);

-- migrate:statement-begin
COMMIT;
-- migrate:statement-end

PRAGMA foreign_keys = ON;

-- migrate:down
PRAGMA foreign_keys = OFF;

-- migrate:statement-begin
BEGIN IMMEDIATE;
-- migrate:statement-end

DELETE FROM playback_session_events WHERE kind = 'lowered';

CREATE TABLE playback_session_events_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id BLOB NOT NULL REFERENCES playback_sessions (id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('started', 'playing', 'paused', 'buffering', 'seek',
                              'software_fallback', 'client_error', 'ended')),
  position_ms INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT ''
) STRICT;

INSERT INTO playback_session_events_new (id, session_id, at, kind, position_ms, detail)
SELECT id, session_id, at, kind, position_ms, detail FROM playback_session_events;

-- Event ids are never reused: the new table carries on from the old one's counter, which may
-- be above the highest id left.
DELETE FROM sqlite_sequence WHERE name = 'playback_session_events_new';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'playback_session_events_new', seq FROM sqlite_sequence WHERE name = 'playback_session_events';

DROP TABLE playback_session_events;
ALTER TABLE playback_session_events_new RENAME TO playback_session_events;
CREATE INDEX playback_session_events_session ON playback_session_events (session_id, id);

-- migrate:statement-begin
COMMIT;
-- migrate:statement-end

PRAGMA foreign_keys = ON;
