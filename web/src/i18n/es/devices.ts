// Textos de la sección Sincronización y dispositivos de Configuración.
export default {
  'settings.devices.title': 'Sincronización y dispositivos',
  'settings.devices.intro':
    'Las computadoras de este consultorio comparten sus datos por su red local. Aquí puede agregarlas, quitarlas y revisarlas.',
  'settings.devices.noOrg.title': 'Todavía no hay organización',
  'settings.devices.noOrg.desc': 'La sincronización comparte los datos de un consultorio entre sus computadoras, por eso necesita una organización.',
  'settings.devices.noOrg.how': 'Cree o elija una organización en la página Organizaciones y vuelva aquí para agregar sus dispositivos.',
  'settings.devices.noOrg.link': 'Ir a Organizaciones',

  'settings.devices.state': 'Estado',
  'settings.devices.state.Stopped': 'Apagada',
  'settings.devices.state.Discovering': 'Buscando dispositivos…',
  'settings.devices.state.Connected': 'Conectada',
  'settings.devices.state.Leader': 'Conectada (este dispositivo dirige)',
  'settings.devices.state.Revoked': 'Revocado: la computadora que aloja la sincronización ya no deja entrar a esta computadora',
  'settings.devices.state.Refused': 'No admitida: la computadora que aloja la sincronización no dejó entrar a esta computadora',
  'settings.devices.state.Error': 'Error',
  'settings.devices.thisDevice': 'Este dispositivo',
  'settings.devices.role.leader': 'Líder',
  'settings.devices.role.member': 'Miembro',
  'settings.devices.online': 'Dispositivos en línea',

  'settings.devices.trouble.title': 'Los dispositivos no están intercambiando datos',
  'settings.devices.trouble.pollFailed':
    'Talvenora perdió contacto con el servicio de sincronización de esta computadora, así que ahora no se comparte nada. Cierre Talvenora y ábralo de nuevo.',
  'settings.devices.trouble.serverBlocked':
    'Esta computadora no pudo abrir su conexión de sincronización para los otros dispositivos. Otro programa o el cortafuegos podría estar bloqueándola.',
  'settings.devices.trouble.leaderUnreachable':
    'Esta computadora no logra comunicarse con la computadora que aloja la sincronización. Revise que ambas estén en la misma red y encendidas.',
  'settings.devices.trouble.bootstrapFailed':
    'Esta computadora no pudo copiar los datos del consultorio desde la otra computadora. Volverá a intentarlo por sí sola.',
  'settings.devices.trouble.bootstrapClash':
    'Esta computadora no pudo copiar los datos del consultorio porque uno de sus registros, normalmente un número de factura, ya lo usa un registro distinto en la otra computadora. No se cambió ni se borró nada en esta computadora. Reintentar no lo resolverá: el duplicado debe arreglarse a mano antes de que esta computadora pueda unirse. Comuníquese con soporte.',
  'settings.devices.trouble.unknown':
    'Esta computadora no está intercambiando datos con los otros dispositivos en este momento. Sigue intentándolo por sí sola.',
  'settings.devices.trouble.admission.notAdmitted':
    'La computadora que aloja la sincronización no conoce este dispositivo. Únase con un código de invitación de esa computadora.',
  'settings.devices.trouble.admission.keyProofFailed':
    'La computadora que aloja la sincronización no pudo confirmar la clave de este dispositivo, así que no lo dejó entrar.',
  'settings.devices.trouble.admission.revoked':
    'Este dispositivo fue revocado, así que la computadora que aloja la sincronización no lo deja entrar. Un propietario o administrador puede restaurarlo allí.',
  'settings.devices.trouble.admission.identityNotVerified':
    'El servicio de cuentas en la nube del fabricante todavía no ha confirmado este dispositivo. Conecte esta computadora a internet; volverá a intentarlo por sí sola.',
  'settings.devices.trouble.admission.keyNotTrusted':
    'El servicio de cuentas en la nube del fabricante todavía no ha confirmado la nueva clave de este dispositivo. Conecte esta computadora a internet; volverá a intentarlo por sí sola.',
  'settings.devices.trouble.admission.notActiveMember':
    'La cuenta con la que se inició sesión aquí no es un miembro activo de este consultorio, así que la computadora que aloja la sincronización no dejó entrar a este dispositivo.',
  'settings.devices.trouble.admission.clockOutOfStep':
    'El reloj de esta computadora y el de la computadora que aloja la sincronización difieren en más de cinco minutos, así que esa computadora no dejó entrar a este dispositivo. Ponga la fecha y hora correctas en ambas computadoras (lo mejor es la hora automática); volverá a intentarlo por sí sola.',
  'settings.devices.trouble.admission.invitationExpired': 'Esta invitación ha caducado. Pida un código nuevo.',
  'settings.devices.trouble.admission.invitationUsed': 'Esta invitación ya se usó. Pida un código nuevo.',
  'settings.devices.trouble.admission.refused': 'La computadora que aloja la sincronización no dejó entrar a este dispositivo.',

  'settings.devices.keyHolds.title': 'Algunos dispositivos no están recibiendo claves de cifrado',
  'settings.devices.keyHolds.desc':
    'Esta computadora retiene las claves para estos dispositivos hasta que se confirmen sus propias claves. Siguen sincronizando todo lo demás.',
  'settings.devices.keyHolds.unnamed': 'Dispositivo sin nombre',
  'settings.devices.keyHolds.scope.lan': 'Conversaciones privadas',
  'settings.devices.keyHolds.scope.platform': 'La clave de cifrado de la organización',
  'settings.devices.keyHolds.keyChanged': 'La clave de este dispositivo cambió desde la última vez que se confirmó.',
  'settings.devices.keyHolds.platformKeyChanged':
    'La clave de este dispositivo cambió, así que no recibe la clave de cifrado de la organización hasta que se confirme la nueva clave.',
  'settings.devices.keyHolds.keyNotConfirmed':
    'El servicio de cuentas en la nube del fabricante todavía no ha confirmado la nueva clave de este dispositivo. Conecte esa computadora a internet.',

  'settings.devices.refused.title': 'Dispositivos a los que esta computadora no dejó entrar',
  'settings.devices.refused.desc': 'Estos dispositivos intentaron conectarse a esta computadora y fueron rechazados.',
  'settings.devices.lastAttempt': 'Último intento',
  'settings.devices.refused.claiming': 'Un dispositivo que dice ser',
  'settings.devices.refused.reason.notAdmitted': 'No tiene código de invitación y nunca se agregó.',
  'settings.devices.refused.reason.keyProofFailed': 'No pudo demostrar su clave de dispositivo.',
  'settings.devices.refused.reason.revoked': 'Fue revocado.',
  'settings.devices.refused.reason.identityNotVerified': 'El servicio de cuentas en la nube no ha confirmado su identidad.',
  'settings.devices.refused.reason.keyNotTrusted': 'El servicio de cuentas en la nube no ha confirmado su clave.',
  'settings.devices.refused.reason.notActiveMember': 'Su usuario no es un miembro activo de este consultorio.',
  'settings.devices.refused.reason.clockOutOfStep': 'Su reloj difiere en más de cinco minutos del de esta computadora.',
  'settings.devices.refused.reason.invitationExpired': 'Su invitación había caducado.',
  'settings.devices.refused.reason.invitationUsed': 'Su invitación ya la había usado otro dispositivo.',
  'settings.devices.refused.reason.unknown': 'Fue rechazado por otro motivo.',

  'settings.devices.stampedAhead.title': 'Cambios marcados con el reloj adelantado',
  'settings.devices.stampedAhead.desc': 'Estos cambios se hicieron cuando el reloj de esta computadora iba más de un día adelantado. La computadora que aloja la sincronización no los acepta, y las ediciones hechas después en otras computadoras los reemplazan aquí. Envíe cada uno de nuevo con la hora actual, o tome la copia del consultorio.',
  'settings.devices.stampedAhead.fields': 'Campos: {fields}',
  'settings.devices.stampedAhead.stampedAt': 'Marcado el {at}',
  'settings.devices.stampedAhead.sendNow': 'Enviar de nuevo con la hora actual',
  'settings.devices.stampedAhead.takePractice': 'Tomar la copia del consultorio',
  'settings.devices.stampedAhead.sent': 'El cambio se marcó de nuevo y se envió.',
  'settings.devices.stampedAhead.taken': 'Se está tomando la copia del consultorio.',
  'settings.devices.stampedAhead.awaiting': 'Esperando la copia del consultorio de la computadora que aloja la sincronización.',
  'settings.devices.removalRefused.title': 'Revocaciones que no se aceptaron',
  'settings.devices.removalRefused.desc':
    'Una revocación solo se acepta cuando viene de un propietario o administrador de este consultorio.',
  'settings.devices.removalRefused.mine':
    'Esta computadora pidió revocar {device} y la computadora que aloja la sincronización no lo aceptó.',
  'settings.devices.removalRefused.theirs': '{by} pidió revocar {device} y esta computadora no lo aceptó.',
  'settings.devices.removalRefused.reason.notAdministrator': 'Quien lo pidió no es propietario ni administrador.',
  'settings.devices.removalRefused.reason.authorNotVerified': 'No se pudo confirmar el dispositivo que lo pidió.',
  'settings.devices.removalRefused.reason.restoredSince': 'El dispositivo se restauró después de que se pidió la revocación.',
  'settings.devices.removalRefused.reason.unknown': 'No se aceptó por otro motivo.',

  'settings.devices.start': 'Iniciar sincronización',
  'settings.devices.startedNotice': 'Sincronización iniciada. Buscando dispositivos en su red…',
  'settings.devices.peers': 'Dispositivos en la red',
  'settings.devices.peer.leader': 'líder',
  'settings.devices.peer.revoked': 'revocado, sin sincronizar',

  'settings.devices.add.title': 'Agregar un dispositivo',
  'settings.devices.add.desc': 'Cree aquí un código de invitación e ingréselo en la computadora nueva. Cada código sirve una vez.',
  'settings.devices.add.elsewhere':
    'Los códigos de invitación se crean en el dispositivo que aloja la sincronización. Abra esta pantalla allí para agregar un dispositivo.',
  'settings.devices.add.create': 'Crear código de invitación',
  'settings.devices.add.creating': 'Creando…',
  'settings.devices.add.createdNotice': 'Código de invitación creado. Ingréselo en el dispositivo nuevo antes de 24 horas.',
  'settings.devices.add.copy': 'Copiar',
  'settings.devices.add.copied': 'Copiado',
  'settings.devices.add.validUntil': 'Válido hasta',
  'settings.devices.add.pending': 'Códigos de invitación activos',

  'settings.devices.join.title': 'Unirse con una invitación',
  'settings.devices.join.desc': 'En una computadora nueva, ingrese el código de invitación creado en el dispositivo que aloja la sincronización.',
  'settings.devices.join.label': 'Código de invitación',
  'settings.devices.join.button': 'Unirse',
  'settings.devices.join.joining': 'Uniéndose…',
  'settings.devices.join.empty': 'Ingrese el código de invitación de un dispositivo existente.',
  'settings.devices.joinedNotice':
    'Uniéndose. Permanezca en la misma red que otro dispositivo; sus datos se copiarán en cuanto se conecte.',

  'settings.devices.authorized.title': 'Dispositivos autorizados',
  'settings.devices.authorized.loadFailed':
    'No se pudo leer la lista de dispositivos autorizados, así que podría estar incompleta. El reemplazo de la clave de abajo sigue funcionando.',
  'settings.devices.authorized.desc': 'Dispositivos que se unieron a este consultorio con un código de invitación.',
  'settings.devices.authorized.thisDevice': '(este dispositivo)',
  'settings.devices.authorized.online': 'En la red ahora',
  'settings.devices.authorized.offline': 'Fuera de la red',
  'settings.devices.authorized.added': 'Agregado',
  'settings.devices.authorized.revoked': 'Revocado',
  'settings.devices.authorized.revoke': 'Revocar',
  'settings.devices.authorized.restore': 'Restaurar',
  'settings.devices.authorized.revoke.title': 'Revocar este dispositivo',
  'settings.devices.authorized.revoke.confirm':
    '{name} dejará de recibir los datos de este consultorio y no podrá volver a conectarse. Los registros que ya están en ese dispositivo no se eliminan.',
  'settings.devices.authorized.revoke.button': 'Revocar dispositivo',
  'settings.devices.authorized.note': 'Revocar detiene la sincronización futura. No puede borrar los registros que ya están en ese dispositivo.',
  'settings.devices.authorized.notAdmin': 'Solo un propietario o administrador de este consultorio puede revocar o restaurar un dispositivo.',

  'settings.devices.rotate.title': 'Reemplazar la clave de red',
  'settings.devices.rotate.desc':
    'La clave de red protege lo que sus dispositivos se envían entre sí. Reemplácela después de revocar un dispositivo en el que ya no confía.',
  'settings.devices.rotate.elsewhere':
    'Solo el dispositivo que aloja la sincronización puede reemplazar la clave de red. Abra esta pantalla allí.',
  'settings.devices.rotate.button': 'Reemplazar la clave de red',
  'settings.devices.rotate.confirm': '¿Reemplazarla ahora? Los dispositivos se volverán a conectar por sí solos.',
  'settings.devices.rotate.confirmButton': 'Reemplazar clave',
  'settings.devices.rotate.notice': 'Clave de red reemplazada. Los demás dispositivos la recibirán cuando se vuelvan a conectar.',
  // El indicador de sincronización del encabezado.
  'sync.title': 'Sincronización',
  'sync.status.connected': 'Conectado',
  'sync.status.error': 'Error',
  'sync.status.connected.description': 'En línea y sincronizando',
  'sync.status.error.description': 'Error de conexión',
  'sync.status.away': 'Equipo sin conexión',
  'sync.status.away.description': 'Un equipo de la consulta no está conectado. Sus cambios esperan aquí hasta que vuelva.',
  'sync.awaySince': '{name} sin conexión desde {time}',
  'sync.awayPending': '{n} cambios esperándolo',
  'sync.awayPendingOne': '1 cambio esperándolo',
  'sync.mode': 'Modo:',
  'sync.mode.local': 'Red local',
  'sync.mode.offline': 'Sin conexión',
  'sync.devices': 'Dispositivos:',
  'sync.devicesOnline': '{n} en línea',
  'sync.role': 'Función:',
  'sync.role.leader': 'Líder',
  'sync.version': 'Versión:',
  'sync.clockAhead': 'El reloj de este equipo va adelantado {ahead} respecto al de la consulta; sus cambios se registran con la hora de la consulta.',
  'sync.clockAhead.days': '{n} días',
  'sync.clockAhead.daysOne': '1 día',
  'sync.clockAhead.hours': '{n} horas',
  'sync.clockAhead.hoursOne': '1 hora',
  'sync.clockAhead.minutes': '{n} minutos',
  'sync.clockAhead.minutesOne': '1 minuto',
  'sync.tryAgainNow': 'Intentar de nuevo ahora',
  'sync.notAdmittedBy': 'Esta computadora no pudo ser admitida por {name}',
  'sync.stuck.notDelivered': 'La computadora que aloja la sincronización no pudo recibir algunos cambios hechos aquí:',
  'sync.stuck.notSavedHere': 'Algunos cambios de otros dispositivos no se pudieron guardar en esta computadora:',
  'sync.stuck.catchUpNotBuilt': 'La computadora que aloja la sincronización no pudo preparar los cambios que le faltan a otro dispositivo.',
  'sync.stuck.changesNotPrepared': 'Esta computadora no pudo preparar sus propios cambios para la computadora que aloja la sincronización.',
  'sync.stuck.stampedAhead': 'Algunos cambios hechos aquí se marcaron cuando el reloj de esta computadora iba adelantado, y la computadora que aloja la sincronización no los acepta. Resuélvalos en Configuración, Dispositivos:',
  'sync.stuck.records': '{n} registros',
  'sync.stuck.recordsOne': '1 registro',
} as const;
