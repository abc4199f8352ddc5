-- migrate:up
CREATE TABLE media_arrivals (
  file_id BLOB PRIMARY KEY REFERENCES media_files (id) ON DELETE CASCADE,
  download_id BLOB NOT NULL UNIQUE CHECK (length(download_id) = 16),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 255),
  tmdb_id INTEGER NOT NULL DEFAULT 0,
  bytes_total INTEGER NOT NULL CHECK (bytes_total > 0),
  bytes_done INTEGER NOT NULL DEFAULT 0 CHECK (bytes_done >= 0),
  rate_bps INTEGER NOT NULL DEFAULT 0 CHECK (rate_bps >= 0),
  state TEXT NOT NULL DEFAULT 'running' CHECK (state IN ('running', 'paused')),
  updated_at INTEGER NOT NULL
) STRICT;

-- migrate:down
DROP TABLE media_arrivals;
