-- migrate:up
ALTER TABLE libraries ADD COLUMN previews_enabled INTEGER NOT NULL DEFAULT 0
  CHECK (previews_enabled IN (0, 1));

-- migrate:down
ALTER TABLE libraries DROP COLUMN previews_enabled;
