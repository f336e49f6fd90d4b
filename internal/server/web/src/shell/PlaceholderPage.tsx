// Stands in for a page that is not built yet, inside that page's real
// sub-tabs, and says so plainly.
import { useMemo, type ReactNode } from 'react'
import { Construction } from 'lucide-react'
import { Card } from '../ui/Card.tsx'
import { EmptyState } from '../ui/EmptyState.tsx'
import { useSubTab } from './navigation.ts'
import { PAGE_TABS } from './page_tabs.ts'
import { HEADERS, type PageId } from './pages.ts'
import { HeaderTabs, TabPanel } from './SubTabBar.tsx'

export function PlaceholderPage({ page, children }: { page: PageId; children?: ReactNode }) {
  const spec = PAGE_TABS[page]
  const ids = useMemo(() => spec?.tabs.map((t) => t.id) ?? [], [spec])
  const [tab, setTab] = useSubTab(ids, ids[0] ?? '')
  const body = (
    <Card>
      <EmptyState
        icon={<Construction size={28} />}
        title={`${HEADERS[page].title} is not built yet`}
        body="This version of the dashboard does not have this page yet. The sidebar, status and live updates already work."
      />
      {children}
    </Card>
  )
  if (!spec) return body
  return (
    <>
      <HeaderTabs tabs={[...spec.tabs]} value={tab} onChange={setTab} label={spec.label} />
      <TabPanel id={tab}>{body}</TabPanel>
    </>
  )
}
