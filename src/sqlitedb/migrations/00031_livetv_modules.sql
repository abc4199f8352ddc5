-- migrate:up
-- The TV source kinds became modules that are off by default: a server that already has a
-- source of a kind keeps that module on.
INSERT INTO settings (key, value, updated_at)
SELECT 'module.livetv.freebox.enabled', 'true', unixepoch() * 1000
WHERE EXISTS (SELECT 1 FROM tv_sources WHERE kind = 'freebox')
ON CONFLICT (key) DO NOTHING;

INSERT INTO settings (key, value, updated_at)
SELECT 'module.livetv.iptv.enabled', 'true', unixepoch() * 1000
WHERE EXISTS (SELECT 1 FROM tv_sources WHERE kind = 'm3u')
ON CONFLICT (key) DO NOTHING;

-- migrate:down
DELETE FROM settings WHERE key LIKE 'module.livetv.%';
