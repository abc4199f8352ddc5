-- migrate:up
ALTER TABLE federation_ids ADD COLUMN digest BLOB;

-- migrate:down
ALTER TABLE federation_ids DROP COLUMN digest;
