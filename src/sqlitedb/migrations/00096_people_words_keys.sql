-- migrate:up
-- The name index of people is reached by its rowid, a person's number in people_keys, never
-- by its unindexed person_id column: deleting or renaming a person by person_id read the
-- whole index once per person, so purging thousands of people took minutes on the writer.
CREATE TABLE people_keys (
  rid INTEGER PRIMARY KEY,
  person_id BLOB NOT NULL UNIQUE
) STRICT;

DROP TRIGGER people_words_insert;
DROP TRIGGER people_words_rename;
DROP TRIGGER people_words_delete;

DELETE FROM people_words;
INSERT INTO people_keys (person_id) SELECT id FROM people ORDER BY id;
INSERT INTO people_words (rowid, person_id, name)
SELECT k.rid, p.id, p.name FROM people p JOIN people_keys k ON k.person_id = p.id;

-- migrate:statement-begin
CREATE TRIGGER people_words_insert AFTER INSERT ON people
BEGIN
  INSERT OR IGNORE INTO people_keys (person_id) VALUES (NEW.id);
  INSERT INTO people_words (rowid, person_id, name)
  VALUES ((SELECT rid FROM people_keys WHERE person_id = NEW.id), NEW.id, NEW.name);
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER people_words_rename AFTER UPDATE OF name ON people
WHEN NEW.name IS NOT OLD.name
BEGIN
  DELETE FROM people_words WHERE rowid = (SELECT rid FROM people_keys WHERE person_id = OLD.id);
  INSERT INTO people_words (rowid, person_id, name)
  VALUES ((SELECT rid FROM people_keys WHERE person_id = NEW.id), NEW.id, NEW.name);
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER people_words_delete AFTER DELETE ON people
BEGIN
  DELETE FROM people_words WHERE rowid = (SELECT rid FROM people_keys WHERE person_id = OLD.id);
  DELETE FROM people_keys WHERE person_id = OLD.id;
END;
-- migrate:statement-end

-- migrate:down
DROP TRIGGER people_words_insert;
DROP TRIGGER people_words_rename;
DROP TRIGGER people_words_delete;

-- migrate:statement-begin
CREATE TRIGGER people_words_insert AFTER INSERT ON people
BEGIN
  INSERT INTO people_words (person_id, name) VALUES (NEW.id, NEW.name);
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER people_words_rename AFTER UPDATE OF name ON people
WHEN NEW.name IS NOT OLD.name
BEGIN
  DELETE FROM people_words WHERE person_id = OLD.id;
  INSERT INTO people_words (person_id, name) VALUES (NEW.id, NEW.name);
END;
-- migrate:statement-end

-- migrate:statement-begin
CREATE TRIGGER people_words_delete AFTER DELETE ON people
BEGIN
  DELETE FROM people_words WHERE person_id = OLD.id;
END;
-- migrate:statement-end

DROP TABLE people_keys;
