/*
 * Loads Qt's own Turkish texts from the toolkit's translations folder and installs them, or logs
 * the folder and leaves the texts as they are.
 */
#include "shell/translations.hpp"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "util/log.hpp"

namespace dovrel::shell {

void useTurkishToolkitTexts(QCoreApplication& app) {
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Owned by the application, so an installed translator lives as long as its texts are needed.
  auto* t = new QTranslator(&app);
  if (t->load(QLocale(QLocale::Turkish, QLocale::Turkey), QStringLiteral("qtbase"),
              QStringLiteral("_"), dir)) {
    app.installTranslator(t);
    return;
  }
  delete t;
  log::f("araç takımının Türkçe metinleri bulunamadı (qtbase_tr, {}): düğmeler İngilizce kalır",
         dir.toStdString());
}

}  // namespace dovrel::shell
