-- migrate:up
ALTER TABLE jobs ADD COLUMN label_key TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN label_params TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(label_params));

-- migrate:down
ALTER TABLE jobs DROP COLUMN label_params;
ALTER TABLE jobs DROP COLUMN label_key;
