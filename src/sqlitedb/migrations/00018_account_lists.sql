-- migrate:up
CREATE TABLE account_lists (
  account_id BLOB NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  item_id BLOB NOT NULL REFERENCES media_items (id) ON DELETE CASCADE,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, item_id)
) STRICT, WITHOUT ROWID;

CREATE INDEX account_lists_recent ON account_lists (account_id, added_at DESC, item_id DESC);

-- migrate:down
DROP TABLE account_lists;
