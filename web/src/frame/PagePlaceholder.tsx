// Stand-in for pages that are not part of this build yet: the frame routes to them all the same.
import { translate } from '../i18n';
import { pages, type PageId } from './pages';
import type { PageProps } from './types';

export function PagePlaceholder({ page }: PageProps & { page: PageId }) {
  const entry = pages.find((p) => p.id === page)!;
  return (
    <section className="page-placeholder" aria-labelledby="page-title">
      <h1 id="page-title">
        <span aria-hidden="true">{entry.icon}</span> {translate(entry.label)}
      </h1>
      <p className="nb-muted">{translate('此页面尚未开放，敬请期待。')}</p>
    </section>
  );
}
