// Textos del diálogo de órdenes de compra de la página de Inventario.
export default {
  'inventory.purchaseOrders': 'Órdenes de compra',
  'inventory.newPurchaseOrder': 'Nueva orden de compra',
  'inventory.editPurchaseOrder': 'Editar orden de compra',
  'inventory.vendor': 'Proveedor',
  'inventory.orderDate': 'Fecha de pedido',
  'inventory.expectedDate': 'Fecha esperada',
  'inventory.poCancelledCannotReopen':
    'Esta orden se canceló y no se puede reabrir. Para pedir los mismos artículos otra vez, cópiela en una orden nueva.',
  'inventory.poCopyToNew': 'Copiar en una orden nueva',
  'inventory.poReceivedLinesLocked':
    'Esta orden ya se recibió, así que sus artículos y cantidades ya no se pueden cambiar. El proveedor, las fechas y las notas todavía se pueden corregir.',
  'inventory.addLine': 'Agregar artículo',
  'inventory.poNeedsInventoryItems':
    'Las líneas de la orden se eligen de sus artículos de inventario, y todavía no hay ninguno. Agregue primero un artículo de inventario y luego vuelva para pedirlo.',
  'inventory.create': 'Crear',
  'inventory.poNeedsLines': 'Agregue al menos un artículo',
  'inventory.poLineNeedsQuantity': 'Estos artículos no tienen cantidad: {items}. Escriba una cantidad o quítelos.',
  'inventory.poCreated': 'Orden de compra creada',
  'inventory.poUpdated': 'Orden de compra actualizada',
  'inventory.poPagination': 'Páginas de órdenes de compra',
  'inventory.noPurchaseOrders': 'Todavía no hay órdenes de compra',
  'inventory.noVendor': 'Sin proveedor',
  'inventory.receivedOn': 'recibida',
  'inventory.receive': 'Recibir',
  'inventory.loadPurchaseOrdersFailed': 'No se pudieron cargar sus órdenes de compra',
  'inventory.poStatus.draft': 'Borrador',
  'inventory.poStatus.ordered': 'Pedida',
  'inventory.poStatus.received': 'Recibida',
  'inventory.poStatus.cancelled': 'Cancelada',
  'inventory.poSetAside.receivedTwiceTitle': 'La entrega de esta orden se registró en dos computadoras',
  'inventory.poSetAside.receivedTwiceBody':
    'Ambas computadoras registraron esta entrega antes de sincronizarse. Solo cuenta para las existencias la que se registró primero; la otra se apartó. Las cantidades no coinciden:',
  'inventory.poSetAside.receivedTwiceLine':
    '{item}: {counted} cuenta para las existencias (registrada {countedAt}); {setAside} se apartó (registrada {setAsideAt})',
  'inventory.poSetAside.receivedTwiceAction': 'Revise lo que hay en el estante y ajuste las existencias si no coinciden con lo que llegó.',
  'inventory.poSetAside.cancelledReceivedTitle': 'Cancelada con una entrega ya registrada',
  'inventory.poSetAside.cancelledReceivedBody':
    'Esta orden se canceló o eliminó, pero ya se había registrado una entrega para ella, y esas existencias todavía cuentan. Si la mercancía se devolvió al proveedor, corrija las existencias con Ajustar existencias.',
  'inventory.receivePoTitle': '¿Recibir esta orden?',
  'inventory.receivePoConfirm':
    'Las existencias de cada artículo de la orden aumentan y se registra un movimiento por cada línea. Después, la orden sigue abierta para el proveedor, las fechas y las notas, pero sus artículos y cantidades ya no se pueden cambiar.',
  'inventory.poReceived': 'Recibida - existencias actualizadas',
  'inventory.receiveSkippedTitle': 'Algunos artículos no se recibieron',
  'inventory.receiveSkippedLines': 'Estos artículos están eliminados o ya no existen, así que sus existencias no se agregaron:',
  'inventory.deletePo': 'Eliminar orden de compra',
  'inventory.deletePoConfirm': '¿Eliminar esta orden de compra? No se registró ninguna entrega para ella, así que las existencias no cambian.',
} as const;
