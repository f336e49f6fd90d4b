// The sub-tabs of the pages that have them, so routing has its targets
// before each page is built: (id, label), the first being the default.
import type { PageId } from './pages.ts'

export const PAGE_TABS: Partial<Record<PageId, { label: string; tabs: ReadonlyArray<{ id: string; label: string }> }>> = {
  overview: { label: 'Overview sections', tabs: [{ id: 'foryou', label: 'Recommendations' }, { id: 'storage', label: 'Storage' }, { id: 'milestones', label: 'Milestones' }] },
  activity: {
    label: 'Filter activity',
    tabs: [
      { id: 'all', label: 'All' },
      { id: 'upload', label: 'Uploads' },
      { id: 'evict', label: 'Moved to cloud' },
      { id: 'hydrate', label: 'Downloads' },
      { id: 'devclean', label: 'Cleanup' },
      { id: 'error', label: 'Errors' },
    ],
  },
  rules: { label: 'Rule sections', tabs: [{ id: 'cloud', label: 'Cloud' }, { id: 'mac', label: 'Mac' }, { id: 'exclude', label: 'Exclude' }, { id: 'protection', label: 'Protection' }] },
  dev: {
    label: 'Developer sections',
    tabs: [
      { id: 'build', label: 'Build files' },
      { id: 'caches', label: 'Caches' },
      { id: 'xcode', label: 'Xcode' },
      { id: 'docker', label: 'Docker' },
      { id: 'archive', label: 'Archive' },
      { id: 'auto', label: 'Auto-clean' },
      { id: 'cleaned', label: 'Cleaned' },
    ],
  },
  apps: {
    label: 'Application sections',
    tabs: [
      { id: 'unused', label: 'Unused' },
      { id: 'all', label: 'All apps' },
      { id: 'caches', label: 'Caches' },
      { id: 'leftovers', label: 'Leftovers' },
      { id: 'archived', label: 'Archived' },
    ],
  },
  system: { label: 'System cleanup sections', tabs: [{ id: 'junk', label: 'Junk' }, { id: 'auto', label: 'Automatic' }] },
}
