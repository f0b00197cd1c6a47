// The toolkit's own texts (a dialog's buttons, a text field's menu) in Turkish, as every text of
// the program is, whatever the desktop's language.
#pragma once

#include <QCoreApplication>

namespace dovrel::shell {

// Installs the toolkit's Turkish translations on `app` once; logs when they are missing.
void useTurkishToolkitTexts(QCoreApplication& app);

}  // namespace dovrel::shell
