// The fixed error values of the repository package. Callers recognise them by identity (`Is`) through any
// number of wrappings; the texts are the ones users see.
#pragma once

#include "common/error.h"

namespace holdrim::repository {

// "der datenschlüssel des repositorys ist nicht verfügbar"
extern const Error ErrDataKeyUnavailable;
// "das verzeichnis enthält kein holdrim-repository"
extern const Error ErrNotRepository;
// "die formatversion des repositorys wird von dieser programmversion nicht unterstützt"
extern const Error ErrUnsupportedFormat;
// "in diesem verzeichnis existiert bereits ein repository"
extern const Error ErrRepositoryExists;
// "der chunk ist im repository nicht vorhanden"
extern const Error ErrChunkNotFound;
// "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme"
extern const Error ErrChunkCorrupted;
// "die chunk-kennung ist ungültig"
extern const Error ErrInvalidChunkID;
// "die backup-kennung ist ungültig"
extern const Error ErrInvalidBackupID;
// "das backup ist im repository nicht vorhanden"
extern const Error ErrBackupNotFound;
// "das manifest ist beschädigt"
extern const Error ErrManifestCorrupted;
// "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig"
extern const Error ErrBackupIncomplete;
// "das repository wird bereits von einem anderen vorgang beschrieben"
extern const Error ErrRepositoryLocked;
// "die schreibsession ist bereits abgeschlossen oder abgebrochen"
extern const Error ErrSessionClosed;
// "das backup unterliegt noch seiner aufbewahrungsfrist"
extern const Error ErrBackupRetained;

}  // namespace holdrim::repository
