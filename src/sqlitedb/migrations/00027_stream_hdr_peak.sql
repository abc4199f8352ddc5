-- migrate:up
-- 0 means unknown; streams analysed before this column hold 0 until analysed again.
ALTER TABLE media_streams ADD COLUMN hdr_peak_nits REAL NOT NULL DEFAULT 0;

-- migrate:down
ALTER TABLE media_streams DROP COLUMN hdr_peak_nits;
