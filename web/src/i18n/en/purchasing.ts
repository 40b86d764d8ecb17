// Texts of the purchase orders dialog of the Inventory page.
export default {
  'inventory.purchaseOrders': 'Purchase orders',
  'inventory.newPurchaseOrder': 'New purchase order',
  'inventory.editPurchaseOrder': 'Edit purchase order',
  'inventory.vendor': 'Vendor',
  'inventory.orderDate': 'Order date',
  'inventory.expectedDate': 'Expected date',
  'inventory.poCancelledCannotReopen':
    'This order was cancelled and cannot be reopened. To order the same items again, copy it into a new order.',
  'inventory.poCopyToNew': 'Copy into a new order',
  'inventory.poReceivedLinesLocked':
    'This order was already received, so its items and quantities can no longer be changed. Vendor, dates and notes are still correctable.',
  'inventory.addLine': 'Add item',
  'inventory.poNeedsInventoryItems':
    'Order lines are chosen from your inventory items, and there are none yet. Add an inventory item first, then come back to order it.',
  'inventory.create': 'Create',
  'inventory.poNeedsLines': 'Add at least one item',
  'inventory.poLineNeedsQuantity': 'These items have no quantity: {items}. Enter a quantity or remove them.',
  'inventory.poCreated': 'Purchase order created',
  'inventory.poUpdated': 'Purchase order updated',
  'inventory.poPagination': 'Purchase order pages',
  'inventory.noPurchaseOrders': 'No purchase orders yet',
  'inventory.noVendor': 'No vendor',
  'inventory.receivedOn': 'received',
  'inventory.receive': 'Receive',
  'inventory.loadPurchaseOrdersFailed': 'Could not load your purchase orders',
  'inventory.poStatus.draft': 'Draft',
  'inventory.poStatus.ordered': 'Ordered',
  'inventory.poStatus.received': 'Received',
  'inventory.poStatus.cancelled': 'Cancelled',
  'inventory.poSetAside.receivedTwiceTitle': "This order's delivery was recorded on two computers",
  'inventory.poSetAside.receivedTwiceBody':
    'Both computers recorded this delivery before they synced. Only the one recorded first counts toward stock; the other was set aside. The quantities do not match:',
  'inventory.poSetAside.receivedTwiceLine':
    '{item}: {counted} counts toward stock (recorded {countedAt}); {setAside} was set aside (recorded {setAsideAt})',
  'inventory.poSetAside.receivedTwiceAction': 'Check what is on the shelf and adjust the stock if it does not match what arrived.',
  'inventory.poSetAside.cancelledReceivedTitle': 'Cancelled with a delivery already recorded',
  'inventory.poSetAside.cancelledReceivedBody':
    'This order was cancelled or deleted, but a delivery had already been recorded for it, and that stock still counts. If the goods went back to the supplier, correct the stock with Adjust Stock.',
  'inventory.receivePoTitle': 'Receive this order?',
  'inventory.receivePoConfirm':
    'Stock goes up for each item on the order and a movement is recorded for every line. After this the order stays open for vendor, dates and notes, but its items and quantities can no longer be changed.',
  'inventory.poReceived': 'Received - stock updated',
  'inventory.receiveSkippedTitle': 'Some items were not received',
  'inventory.receiveSkippedLines': 'These items are deleted or no longer exist, so their stock was not added:',
  'inventory.deletePo': 'Delete purchase order',
  'inventory.deletePoConfirm': 'Delete this purchase order? No delivery was recorded for it, so no stock changes.',
} as const;
