-- migrate:up
-- Queued jobs whose attempt counter fell behind the attempts already recorded get it back,
-- with as many attempts added to their allowance so that none is lost. The allowance stays
-- within its bound of 100.
UPDATE jobs
SET attempts = a.top,
    max_attempts = min(jobs.max_attempts + a.top, 100)
FROM (SELECT job_id, max(attempt) AS top FROM job_attempts GROUP BY job_id) AS a
WHERE a.job_id = jobs.id
  AND jobs.state = 'queued'
  AND jobs.attempts < a.top;

-- migrate:down
-- The repair is not undone.
SELECT 1;
