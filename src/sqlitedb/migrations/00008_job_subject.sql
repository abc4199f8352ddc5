-- migrate:up
ALTER TABLE jobs ADD COLUMN subject TEXT;

-- migrate:down
ALTER TABLE jobs DROP COLUMN subject;
