// Hash routing. The page is re-read only on popstate, so a hash changed by
// hand without one does not switch pages; a sub-tab listens to both.
import { useCallback, useEffect, useState } from 'react'
import { pageFromLocation, subTabFromHash, type PageId } from './pages.ts'

export function currentPage(): PageId {
  return pageFromLocation(location.hash, location.search)
}

export function usePage(): PageId {
  const [page, setPage] = useState<PageId>(currentPage)
  useEffect(() => {
    const onPop = () => setPage(currentPage())
    window.addEventListener('popstate', onPop)
    return () => window.removeEventListener('popstate', onPop)
  }, [])
  return page
}

// target: a page id, or page id + "/" + sub-tab id.
export function navigate(target: string): void {
  if (location.hash !== `#${target}`) history.pushState(null, '', `#${target}`)
  // pushState fires nothing; a synthetic popstate tells the shell and the
  // page's sub-tab about the new place.
  window.dispatchEvent(new PopStateEvent('popstate'))
  window.scrollTo({ top: 0 })
}

export function useSubTab<T extends string>(ids: readonly T[], fallback: T): [T, (id: T) => void] {
  const read = useCallback(() => subTabFromHash(location.hash, ids, fallback) as T, [ids, fallback])
  const [tab, setTab] = useState<T>(read)
  useEffect(() => {
    const sync = () => setTab(read())
    window.addEventListener('popstate', sync)
    window.addEventListener('hashchange', sync)
    return () => {
      window.removeEventListener('popstate', sync)
      window.removeEventListener('hashchange', sync)
    }
  }, [read])
  const choose = useCallback((id: T) => {
    setTab(id)
    const page = location.hash.replace(/^#/, '').split('/')[0]
    const want = `#${page}/${id}`
    if (location.hash !== want) history.pushState(null, '', want)
  }, [])
  return [tab, choose]
}
