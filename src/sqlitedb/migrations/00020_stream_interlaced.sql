-- migrate:up
-- Streams analysed before this column hold 0 until their file is analysed again.
ALTER TABLE media_streams ADD COLUMN interlaced INTEGER NOT NULL DEFAULT 0
  CHECK (interlaced IN (0, 1));

-- migrate:down
ALTER TABLE media_streams DROP COLUMN interlaced;
