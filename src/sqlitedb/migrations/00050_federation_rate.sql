-- migrate:up
ALTER TABLE federation_links ADD COLUMN max_mbps INTEGER NOT NULL DEFAULT 0
  CHECK (max_mbps BETWEEN 0 AND 1000);

-- migrate:down
ALTER TABLE federation_links DROP COLUMN max_mbps;
