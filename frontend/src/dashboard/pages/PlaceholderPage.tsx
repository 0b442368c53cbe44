/** Stands in for a page that is not built yet. */
export function PlaceholderPage({ name }: { name: string }) {
  return (
    <div className={`page-placeholder page-placeholder-${name}`}>
      <div className="page-header">
        <h1>Marlune</h1>
      </div>
    </div>
  );
}
