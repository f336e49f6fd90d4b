// Keeps only the answer of the newest request: a slow answer for "a" must
// not replace the list already shown for "ab".
export function latestOnly() {
  let issued = 0
  return <T,>(request: Promise<T>): Promise<{ current: boolean; value: T }> => {
    const mine = ++issued
    return request.then((value) => ({ current: mine === issued, value }))
  }
}
