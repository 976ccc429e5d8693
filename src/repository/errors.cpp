/*
 * Gives the package's shared error values their single definition, each built from the text a user
 * sees. The header has to be included here: a const object at namespace scope is otherwise local
 * to its source file, and the extern declarations are what let other files link to it.
 */
#include "repository/errors.h"

namespace holdrim::repository {

// Wrapped by the data key code for an unreadable record, a seal that does not open, a wrong length
// and a needed creation through a read-only handle.
const Error ErrDataKeyUnavailable("der datenschlüssel des repositorys ist nicht verfügbar");
const Error ErrNotRepository("das verzeichnis enthält kein holdrim-repository");
const Error ErrUnsupportedFormat(
    "die formatversion des repositorys wird von dieser programmversion nicht unterstützt");
const Error ErrRepositoryExists("in diesem verzeichnis existiert bereits ein repository");
const Error ErrChunkNotFound("der chunk ist im repository nicht vorhanden");
const Error ErrChunkCorrupted("der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme");
const Error ErrInvalidChunkID("die chunk-kennung ist ungültig");
const Error ErrInvalidBackupID("die backup-kennung ist ungültig");
const Error ErrBackupNotFound("das backup ist im repository nicht vorhanden");
const Error ErrManifestCorrupted("das manifest ist beschädigt");
const Error ErrBackupIncomplete("das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig");
const Error ErrRepositoryLocked("das repository wird bereits von einem anderen vorgang beschrieben");
const Error ErrSessionClosed("die schreibsession ist bereits abgeschlossen oder abgebrochen");
const Error ErrBackupRetained("das backup unterliegt noch seiner aufbewahrungsfrist");

}  // namespace holdrim::repository
