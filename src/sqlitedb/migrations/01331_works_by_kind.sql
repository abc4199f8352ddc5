-- migrate:up
-- The lists of one kind of work (the series of a library that holds thousands of films)
-- walk these in their order instead of every work of the catalogue.
CREATE INDEX media_items_kind_added ON media_items (kind, added_at DESC, id) WHERE parent_id IS NULL;
CREATE INDEX media_items_kind_title ON media_items (kind, sort_title, id) WHERE parent_id IS NULL;

-- migrate:down
DROP INDEX media_items_kind_added;
DROP INDEX media_items_kind_title;
