-- migrate:up
CREATE VIRTUAL TABLE search_words USING fts5(
  item_id UNINDEXED, title, original_title, genres,
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE VIRTUAL TABLE search_trigrams USING fts5(
  item_id UNINDEXED, titles,
  tokenize = 'trigram remove_diacritics 1'
);

INSERT INTO search_words (item_id, title, original_title, genres)
SELECT id, title, original_title,
       coalesce((SELECT group_concat(g.value, ' ') FROM json_each(media_items.genres) g), '')
FROM media_items
WHERE parent_id IS NULL;

INSERT INTO search_trigrams (item_id, titles)
SELECT id, title || ' ' || original_title
FROM media_items
WHERE parent_id IS NULL;

CREATE INDEX metadata_values_manual ON metadata_values (item_id) WHERE source = 'manual';

-- migrate:down
DROP INDEX metadata_values_manual;
DROP TABLE search_trigrams;
DROP TABLE search_words;
