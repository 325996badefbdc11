// The page's entry. It is kept small and free of the UI library, so that it runs as soon as the
// page is parsed and asks at once for all the window needs: the window's own chunk, the start-up
// module with the UI library (the page already preloads it), the English table when it is needed
// and, in a browser tab, the session. Asked one after the other, each would wait for the one before
// to load and run.
import { isDesktop, markUIReady } from './desktop';
import { loadLanguageTable, readLanguagePreference } from './i18n';
import { adoptSessionProof } from './sessionProof';
import { askSessionEarly } from './signIn';
import { chooseApplication, showStartupError } from './windows';

const desktop = isDesktop();
// The chunks first: the first use of the page's storage below can take a while.
const application = chooseApplication(desktop, window.location.pathname);
const startup = import('./main');
// The start-up waits for both and reports their failures; until then they are no unhandled rejections.
application.catch(() => undefined);
loadLanguageTable(readLanguagePreference()).catch(() => undefined);
// The proof goes with the session question, so it is taken out of the address first.
adoptSessionProof();
if (!desktop) askSessionEarly();
startup.then(
  (m) => m.startApplication(() => application),
  () => {
    showStartupError();
    markUIReady();
  },
);
