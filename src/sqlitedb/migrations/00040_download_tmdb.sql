-- migrate:up
ALTER TABLE downloads ADD COLUMN tmdb_id INTEGER NOT NULL DEFAULT 0 CHECK (tmdb_id >= 0);

-- migrate:down
ALTER TABLE downloads DROP COLUMN tmdb_id;
