-- migrate:up
CREATE TABLE playback_session_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id BLOB NOT NULL REFERENCES playback_sessions (id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('started', 'playing', 'paused', 'buffering', 'seek',
                              'software_fallback', 'ended')),
  position_ms INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT ''
) STRICT;

CREATE INDEX playback_session_events_session ON playback_session_events (session_id, id);

CREATE INDEX playback_sessions_ended ON playback_sessions (started_at DESC, id DESC)
  WHERE ended_at IS NOT NULL;

-- Works known to the metadata provider are asked again once.
UPDATE media_items SET provider_checked_at = NULL
WHERE parent_id IS NULL
  AND id IN (SELECT item_id FROM external_ids WHERE provider = 'tmdb');

-- migrate:down
DROP INDEX playback_sessions_ended;
DROP TABLE playback_session_events;
