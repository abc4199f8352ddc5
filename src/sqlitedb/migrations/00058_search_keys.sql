-- migrate:up
-- Every indexed work gets a number that serves as the rowid of its rows in both full-text
-- tables, so that its rows are reached by rowid instead of by reading the whole index.
CREATE TABLE search_keys (
  rid INTEGER PRIMARY KEY,
  item_id BLOB NOT NULL UNIQUE
) STRICT;

INSERT INTO search_keys (item_id)
SELECT item_id FROM search_words
UNION
SELECT item_id FROM search_trigrams
ORDER BY 1;

CREATE TABLE search_words_kept (
  item_id BLOB,
  title TEXT,
  original_title TEXT,
  genres TEXT,
  credits TEXT
);

CREATE TABLE search_trigrams_kept (
  item_id BLOB,
  titles TEXT
);

INSERT INTO search_words_kept (item_id, title, original_title, genres, credits)
SELECT item_id, title, original_title, genres, credits FROM search_words GROUP BY item_id;

INSERT INTO search_trigrams_kept (item_id, titles)
SELECT item_id, titles FROM search_trigrams GROUP BY item_id;

DELETE FROM search_words;
DELETE FROM search_trigrams;

INSERT INTO search_words (rowid, item_id, title, original_title, genres, credits)
SELECT k.rid, w.item_id, w.title, w.original_title, w.genres, w.credits
FROM search_words_kept w JOIN search_keys k ON k.item_id = w.item_id;

INSERT INTO search_trigrams (rowid, item_id, titles)
SELECT k.rid, t.item_id, t.titles
FROM search_trigrams_kept t JOIN search_keys k ON k.item_id = t.item_id;

DROP TABLE search_words_kept;
DROP TABLE search_trigrams_kept;

-- migrate:down
DROP TABLE search_keys;
