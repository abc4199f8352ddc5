-- migrate:up
-- The catalogue's generation: one number raised, in the same transaction, by every change
-- of what the catalogue's counts, facets and file facts are made of (works and their
-- structure, years, genres, age ratings, credits, sagas, editions, versions, files and their
-- presence, analyses, streams, and the state of sources). An answer computed while the number
-- stayed the same is the answer for that number; answers kept in memory for one number are
-- dropped as soon as it moves, and a crash loses nothing but those answers.
CREATE TABLE catalog_generation (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL
) STRICT;

INSERT INTO catalog_generation (id, generation) VALUES (1, 1);

-- migrate:statement-begin
CREATE TRIGGER media_items_generation_insert AFTER INSERT ON media_items
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_items_generation_update AFTER UPDATE ON media_items
WHEN NEW.id IS NOT OLD.id OR NEW.parent_id IS NOT OLD.parent_id OR NEW.root_id IS NOT OLD.root_id OR NEW.library_id IS NOT OLD.library_id OR NEW.kind IS NOT OLD.kind OR NEW.year IS NOT OLD.year OR NEW.age_min IS NOT OLD.age_min OR NEW.genres IS NOT OLD.genres
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_items_generation_delete AFTER DELETE ON media_items
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER editions_generation_insert AFTER INSERT ON editions
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER editions_generation_update AFTER UPDATE ON editions
WHEN NEW.id IS NOT OLD.id OR NEW.item_id IS NOT OLD.item_id
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER editions_generation_delete AFTER DELETE ON editions
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_versions_generation_insert AFTER INSERT ON media_versions
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_versions_generation_update AFTER UPDATE ON media_versions
WHEN NEW.id IS NOT OLD.id OR NEW.edition_id IS NOT OLD.edition_id
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_versions_generation_delete AFTER DELETE ON media_versions
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_files_generation_insert AFTER INSERT ON media_files
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_files_generation_update AFTER UPDATE ON media_files
WHEN NEW.id IS NOT OLD.id OR NEW.version_id IS NOT OLD.version_id OR NEW.source_id IS NOT OLD.source_id OR NEW.presence IS NOT OLD.presence OR NEW.rel_path IS NOT OLD.rel_path
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_files_generation_delete AFTER DELETE ON media_files
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_analyses_generation_insert AFTER INSERT ON media_analyses
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_analyses_generation_update AFTER UPDATE ON media_analyses
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_analyses_generation_delete AFTER DELETE ON media_analyses
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_streams_generation_insert AFTER INSERT ON media_streams
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_streams_generation_update AFTER UPDATE ON media_streams
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER media_streams_generation_delete AFTER DELETE ON media_streams
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER item_credits_generation_insert AFTER INSERT ON item_credits
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER item_credits_generation_update AFTER UPDATE ON item_credits
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER item_credits_generation_delete AFTER DELETE ON item_credits
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER item_collections_generation_insert AFTER INSERT ON item_collections
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER item_collections_generation_update AFTER UPDATE ON item_collections
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER item_collections_generation_delete AFTER DELETE ON item_collections
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER library_sources_generation_state AFTER UPDATE OF state ON library_sources
WHEN NEW.state IS NOT OLD.state
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER library_sources_generation_delete AFTER DELETE ON library_sources
BEGIN
  UPDATE catalog_generation SET generation = generation + 1 WHERE id = 1;
END;
-- migrate:statement-end

-- migrate:down
DROP TRIGGER media_items_generation_insert;
DROP TRIGGER media_items_generation_update;
DROP TRIGGER media_items_generation_delete;
DROP TRIGGER editions_generation_insert;
DROP TRIGGER editions_generation_update;
DROP TRIGGER editions_generation_delete;
DROP TRIGGER media_versions_generation_insert;
DROP TRIGGER media_versions_generation_update;
DROP TRIGGER media_versions_generation_delete;
DROP TRIGGER media_files_generation_insert;
DROP TRIGGER media_files_generation_update;
DROP TRIGGER media_files_generation_delete;
DROP TRIGGER media_analyses_generation_insert;
DROP TRIGGER media_analyses_generation_update;
DROP TRIGGER media_analyses_generation_delete;
DROP TRIGGER media_streams_generation_insert;
DROP TRIGGER media_streams_generation_update;
DROP TRIGGER media_streams_generation_delete;
DROP TRIGGER item_credits_generation_insert;
DROP TRIGGER item_credits_generation_update;
DROP TRIGGER item_credits_generation_delete;
DROP TRIGGER item_collections_generation_insert;
DROP TRIGGER item_collections_generation_update;
DROP TRIGGER item_collections_generation_delete;
DROP TRIGGER library_sources_generation_state;
DROP TRIGGER library_sources_generation_delete;
DROP TABLE catalog_generation;
