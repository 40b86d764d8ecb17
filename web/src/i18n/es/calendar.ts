// Textos de la sincronización de calendario: la sección de la pestaña
// Conexiones y la oferta de Google Calendar de la página de citas.
export default {
  'calendarSync.title': 'Sincronización de calendario',
  'calendarSync.subtitle':
    'Las citas se envían en un solo sentido, de esta computadora directamente a su calendario externo, sin ningún otro servidor de por medio.',
  'calendarSync.providerGoogle': 'Google Calendar',
  'calendarSync.providerMicrosoft': 'Microsoft 365 / Outlook',
  'calendarSync.rateLimited':
    'El proveedor del calendario está limitando las solicitudes. La sincronización se reanudará automáticamente en unos minutos.',
  'calendarSync.alreadyConnected': 'Desconecte el calendario actual antes de conectar otro proveedor.',
  'calendarSync.clientIdLocked':
    'Desconecte este calendario antes de cambiar su identificador de cliente. El inicio de sesión actual pertenece a la aplicación que registró antes.',
  'calendarSync.keychainUnavailable':
    'Esta computadora no pudo abrir el almacén de credenciales, así que Talvenora no puede saber si ya hay otro calendario conectado. Cierre la sesión del escritorio y vuelva a entrar, o reinicie esta computadora, e inténtelo de nuevo.',
  'calendarSync.drainDeferred':
    'No se pudo contactar el servicio de calendario, así que las citas siguen en espera. Permanecen en la cola y se enviarán automáticamente cuando vuelva la conexión.',
  'calendarSync.notAvailable': 'La sincronización de calendario aún no está configurada, así que no se envían citas a ningún calendario externo.',
  'calendarSync.sessionExpired': 'La sesión de su calendario expiró. Vuelva a conectar su cuenta para reanudar la sincronización.',
  'calendarSync.loading': 'Cargando el estado de la sincronización de calendario...',
  'calendarSync.provider': 'Proveedor de calendario',
  'calendarSync.oneAtATime': 'Una cuenta de calendario a la vez. Desconecte antes de cambiar de proveedor.',
  'calendarSync.connect': 'Conectar cuenta',
  'calendarSync.connected': 'Conectado',
  'calendarSync.pending': 'Pendientes',
  'calendarSync.errors': 'Errores',
  'calendarSync.syncNow': 'Sincronizar ahora',
  'calendarSync.disconnect': 'Desconectar',
  'calendarSync.disconnectTitle': '¿Desconectar este calendario?',
  'calendarSync.disconnectWarning':
    'Las citas ya enviadas permanecen en el calendario, y Talvenora ya no podrá eliminarlas.',
  'calendarSync.calendar': 'Calendario',
  'calendarSync.selectCalendar': 'Seleccione un calendario',
  'calendarSync.detail': 'Detalle de los eventos',
  'calendarSync.detailBusy': 'Solo ocupado (sin datos del paciente)',
  'calendarSync.detailFull': 'Detalles completos (nombre del paciente y notas)',
  'calendarSync.detailFullWarningGoogle':
    'Los nombres y las notas de los pacientes se guardarán en su cuenta de Google. Las clínicas sujetas a HIPAA necesitan un acuerdo de socio comercial (BAA) con Google.',
  'calendarSync.detailFullWarningMicrosoft':
    'Los nombres y las notas de los pacientes se guardarán en su cuenta de Microsoft. Las clínicas sujetas a HIPAA necesitan un acuerdo de socio comercial (BAA) con Microsoft.',
  'calendarSync.timeZone': 'Zona horaria',
  'calendarSync.invalidZone': 'Escriba una zona horaria IANA válida, por ejemplo America/Mexico_City.',
  'calendarSync.ownApp': 'Usar su propia aplicación OAuth',
  'calendarSync.setupIntro':
    'El identificador de cliente es un dato público de la aplicación que su consultorio registró con el proveedor. No es una contraseña.',
  'calendarSync.setupDocs':
    'Registre una aplicación de escritorio en Google Cloud o en Microsoft Entra que admita una redirección local (loopback) y pegue aquí su identificador de cliente.',
  'calendarSync.setupGuide': 'Abrir la guía de configuración de la sincronización de calendario',
  'calendarSync.clientIdPlaceholder': 'Pegue el identificador de la aplicación (cliente)',
  'calendarSync.saved': 'Guardado. Ya puede conectar este proveedor.',

  'calendarOffer.title': 'Sincronice sus citas con Google Calendar',
  'calendarOffer.body':
    'Su cuenta está vinculada con Google, así que Talvenora puede agregar sus citas a su Google Calendar. Los eventos solo dicen "Talvenora", a menos que elija incluir los datos del paciente.',
  'calendarOffer.connect': 'Conectar Google Calendar',
  'calendarOffer.connecting': 'Conectando...',
  'calendarOffer.notNow': 'Ahora no',
  'calendarOffer.alreadyConnected': 'Ya hay un calendario conectado.',
  'calendarOffer.failed': 'No se pudo conectar con Google Calendar. Inténtelo de nuevo.',
  'calendarOffer.connectedTitle': 'Google Calendar conectado',
  'calendarOffer.connectedBody':
    'Sus citas aparecerán como bloques de ocupado. Para elegir otro calendario o incluir los datos del paciente, abra Configuración.',
  'calendarOffer.settings': 'Configuración del calendario',
  'calendarOffer.done': 'Listo',
} as const;
