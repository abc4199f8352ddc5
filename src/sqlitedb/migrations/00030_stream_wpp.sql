-- migrate:up
-- 0 means no, or unknown; streams analysed before this column hold 0 until analysed again.
ALTER TABLE media_streams ADD COLUMN wpp INTEGER NOT NULL DEFAULT 0;

-- migrate:down
ALTER TABLE media_streams DROP COLUMN wpp;
