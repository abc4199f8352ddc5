-- migrate:up
ALTER TABLE downloads ADD COLUMN music_artist TEXT NOT NULL DEFAULT ''
  CHECK (length(music_artist) <= 400);
ALTER TABLE downloads ADD COLUMN music_album TEXT NOT NULL DEFAULT ''
  CHECK (length(music_album) <= 400);

-- migrate:down
ALTER TABLE downloads DROP COLUMN music_album;
ALTER TABLE downloads DROP COLUMN music_artist;
