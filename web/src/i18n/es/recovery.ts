// Textos de la pantalla de falla de arranque y recuperación de la base de datos.
export default {
  'errors.startupFailedDesc':
    'La aplicación no pudo inicializar su base de datos local. Hasta que esto se resuelva no se pueden cargar ni guardar datos.',
  'errors.newerSchemaTitle': 'Sus datos están a salvo; esta copia de la aplicación es demasiado antigua',
  'errors.newerSchemaDesc':
    'Una versión más reciente de Talvenora ya actualizó esta base de datos en esta computadora. Esta copia anterior se niega a abrirla porque volver atrás podría dañarla. Actualizar la aplicación lo resuelve; no se perdió nada.',
  'errors.restoredTitle': 'El respaldo restaurado en este inicio no se abre',
  'errors.restoredDesc':
    'Talvenora restauró el respaldo {backup} al iniciar, y esa base de datos no se abre con esta versión de Talvenora.',
  'errors.putBackDesc':
    'La base de datos tal como estaba antes de la restauración se guarda como {copy}. Volver a ponerla deja todo como estaba entonces; Talvenora se reinicia para terminar.',
  'errors.putBack': 'Volver a poner la base de datos de antes de la restauración',
  'errors.putBackDone':
    'La base de datos de antes de la restauración se vuelve a poner al reiniciar. Reiniciando...',
  'errors.newerRestoredDesc':
    'El respaldo restaurado en este inicio lo hizo una versión más reciente de Talvenora, así que esta copia anterior no puede abrirlo. Vuelva a poner la base de datos de antes de la restauración, o actualice Talvenora.',
  'errors.newerRestoredTip2':
    'Reintentar no ayudará: esta versión no puede abrir la base de datos restaurada, a propósito.',
  'errors.updateNow': 'Actualizar Talvenora ahora{version}',
  'errors.updateDownloading': 'Descargando la actualización... {progress}%',
  'errors.checkForUpdates': 'Buscar actualizaciones',
  'errors.checkingForUpdates': 'Buscando actualizaciones...',
  'errors.installerHint': 'También puede descargar el instalador desde el sitio web de Quillfen.',
  'errors.upToDate': 'Ya tiene la versión más reciente.',
  'errors.openLogFolder': 'Abrir la carpeta de registros',
  'errors.copyError': 'Copiar el error',
  'errors.copied': 'Copiado al portapapeles',
  'errors.logDirFallback':
    'No se pudo encontrar la carpeta de registros automáticamente. Búsquela como "talvenora" dentro de la carpeta de datos de aplicaciones de su sistema.',
  'errors.whatToTry': 'Qué intentar:',
  'errors.newerSchemaTip1':
    'Actualice Talvenora con el botón de arriba, o instale la versión más reciente desde la página de descargas de Quillfen.',
  'errors.openDownloads': 'Abrir descargas',
  'errors.newerSchemaTip2': 'Reintentar no ayudará: esta versión no puede abrir la base de datos actualizada, a propósito.',
  'errors.newerSchemaTip3':
    'Restaure un respaldo solo si de verdad quiere volver a los datos como estaban en la versión anterior.',
  'errors.keyTip1': 'Sus expedientes están a salvo. Están cifrados y la llave que los abre no está en esta computadora.',
  'errors.keyTip2':
    'Inicie sesión arriba y Talvenora desbloqueará la base de datos por sí sola, o escriba la llave de recuperación a mano. La página de su cuenta muestra la llave.',
  'errors.openAccountPage': 'Abrir la página de su cuenta',
  'errors.keyTipNoRecovery':
    'Esta computadora no guarda datos de recuperación para esa llave, así que no se puede desbloquear aquí. Restaure un respaldo o abra la base de datos en la computadora que la creó.',
  'errors.keyTip3': 'Reintentar o reiniciar no ayudará: nada en esta computadora puede recrear una llave que no está guardada aquí.',
  'errors.keyTip4': 'Si la llave se volvió a emitir, use la que estaba vigente cuando esta computadora abrió la base de datos por última vez.',
  'errors.otherTip1': 'Haga clic en Reintentar una vez. Los bloqueos temporales de archivos suelen liberarse en unos segundos.',
  'errors.otherTip2': 'Cierre cualquier otra ventana de Talvenora que pueda estar abierta y vuelva a abrir la aplicación.',
  'errors.otherTip3': 'Reinicie su computadora para liberar los archivos que sigan bloqueados.',
  'errors.otherTip4':
    'Si el problema continúa, haga clic en Copiar el error y envíelo por correo a soporte junto con el contenido de la carpeta de registros.',

  'update.checkFailed': 'No se pudo buscar actualizaciones. Revise su conexión a internet e inténtelo de nuevo.',
  'update.installFailed': 'No se pudo instalar la actualización. Inténtelo más tarde o descargue el instalador desde el sitio web de Quillfen.',

  'recovery.title': 'Recupere su base de datos',
  'recovery.desc':
    'Sus expedientes están a salvo. La llave que los abre no está en esta computadora, lo que ocurre después de reinstalar o en un equipo nuevo. Al iniciar sesión en su cuenta se recupera.',
  'recovery.autoUnlocking': 'Desbloqueando con su sesión guardada...',
  'recovery.unlocked': 'Base de datos desbloqueada. Reiniciando...',
  'recovery.email': 'Correo electrónico',
  'recovery.password': 'Contraseña',
  'recovery.signInUnlock': 'Iniciar sesión y desbloquear',
  'recovery.unlocking': 'Desbloqueando...',
  'recovery.manualToggle': 'Escribir la llave de recuperación a mano',
  'recovery.manualLink': '¿Dónde está mi llave de recuperación?',
  'recovery.keyLabel': 'Llave de recuperación',
  'recovery.unlockDatabase': 'Desbloquear la base de datos',
  'recovery.backupTitle': 'Restaure su último respaldo',
  'recovery.backupBody':
    'Se guardó automáticamente una copia de esta base de datos antes de cifrarla. Restaurarla vuelve a abrir la aplicación con todo como estaba en ese momento. El archivo ilegible se conserva, no se borra.',
  'recovery.backupTaken': 'Respaldo tomado',
  'recovery.restoreBackup': 'Restaurar este respaldo y reiniciar',
  'recovery.restoring': 'Restaurando...',
  'recovery.restored': 'Restaurado. Reiniciando...',
  'recovery.unavailable':
    'Esta versión de Talvenora todavía no puede desbloquear ni restaurar la base de datos desde esta pantalla. Sus expedientes no se tocaron; ábralos en la computadora que los creó o actualice Talvenora.',
  'errors.restoreFromBackupIntro':
    'Recupere el consultorio desde un archivo de respaldo. La base de datos que no abre se conserva entre los respaldos. Un respaldo hecho en otra computadora, o con una clave que esta computadora perdió, necesita su frase de recuperación.',
} as const;
