-- migrate:up
ALTER TABLE libraries ADD COLUMN accepts_downloads INTEGER NOT NULL DEFAULT 0
  CHECK (accepts_downloads IN (0, 1));

-- migrate:down
ALTER TABLE libraries DROP COLUMN accepts_downloads;
