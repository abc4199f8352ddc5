-- migrate:up
-- The addresses are sealed at run time by the live TV store; until then both stay NULL.
ALTER TABLE tv_sources ADD COLUMN url_sealed BLOB;
ALTER TABLE tv_sources ADD COLUMN xmltv_url_sealed BLOB;

-- migrate:down
ALTER TABLE tv_sources DROP COLUMN xmltv_url_sealed;
ALTER TABLE tv_sources DROP COLUMN url_sealed;
