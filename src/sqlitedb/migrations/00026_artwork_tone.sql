-- migrate:up
ALTER TABLE artwork_assets ADD COLUMN dominant_color TEXT NOT NULL DEFAULT '';
ALTER TABLE artwork_assets ADD COLUMN focus_x REAL;
ALTER TABLE artwork_assets ADD COLUMN analyzed_at INTEGER;

CREATE INDEX artwork_assets_to_analyze ON artwork_assets (id) WHERE analyzed_at IS NULL;

-- migrate:down
DROP INDEX artwork_assets_to_analyze;
ALTER TABLE artwork_assets DROP COLUMN analyzed_at;
ALTER TABLE artwork_assets DROP COLUMN focus_x;
ALTER TABLE artwork_assets DROP COLUMN dominant_color;
