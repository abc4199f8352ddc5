-- migrate:up
ALTER TABLE account_policies ADD COLUMN live_tv_allowed INTEGER NOT NULL DEFAULT 1
  CHECK (live_tv_allowed IN (0, 1));

-- Children keep away from live TV unless an administrator allows it.
UPDATE account_policies SET live_tv_allowed = 0
WHERE account_id IN (SELECT id FROM accounts WHERE role = 'child');

ALTER TABLE account_sessions ADD COLUMN quick_unlocked INTEGER NOT NULL DEFAULT 0
  CHECK (quick_unlocked IN (0, 1));

-- migrate:down
ALTER TABLE account_sessions DROP COLUMN quick_unlocked;
ALTER TABLE account_policies DROP COLUMN live_tv_allowed;
