// The page's entry. It is kept small and free of the UI library, so that it runs as soon as the
// page is parsed and asks at once for all the window needs: the window's own chunk, the start-up
// module with the UI library (the page already preloads it), the English table when it is needed
// and, in a browser tab, the session (on the loopback listener once the main window's first frame is
// painted). Asked one after the other, each would wait for the one before to load and run.
import { isDesktop, markUIReady } from './desktop';
import { loadLanguageTable, readLanguagePreference } from './i18n';
import { adoptSessionProof } from './sessionProof';
import { putUpMainWindowShell } from './shell/show';
import { askSessionEarly, earlySessionReply } from './signIn';
import { chooseApplication, showStartupError } from './windows';

const desktop = isDesktop();
// The chunks first: the first use of the page's storage below can take a while.
const application = chooseApplication(desktop, window.location.pathname);
// The start-up waits for it and reports its failure; until then it is no unhandled rejection.
application.catch(() => undefined);
loadLanguageTable(readLanguagePreference()).catch(() => undefined);
// The proof goes with the session question, so it is taken out of the address first. A browser tab
// asks once, when the main window's first frame lets it (see putUpMainWindowShell).
let asked = false;
const askSession = () => {
  if (!asked) {
    asked = true;
    adoptSessionProof();
    askSessionEarly();
  }
  return earlySessionReply();
};
if (desktop) adoptSessionProof();
// The page preloads the start-up module, but running it (the UI library's load) holds the page for a
// long while: the main window's first frame is put up and painted before it, where it stands.
const shell = desktop ? Promise.resolve(false) : putUpMainWindowShell(askSession).catch(() => false);
shell
  .then((shown) => {
    if (!desktop) askSession();
    return import('./main').then((m) => m.startApplication(() => application, shown));
  })
  .then(
    () => undefined,
    () => {
      showStartupError();
      markUIReady();
    },
  );
