import { describe, expect, it } from 'vitest';
import { repeatedAttachments, repeatedItemsText, repeatedKeys } from './duplicateAttachments';

const plan = (template_id: string, template_name = template_id) => ({ template_id, template_name });
const line = (service_id: string, service_name = service_id) => ({ service_id, service_name });

describe('attachments repeated on a visit', () => {
  it.each([
    { name: 'nothing attached', plans: [], prescriptions: [], services: [], items: '' },
    { name: 'each attached once', plans: [plan('t1', 'Root canal')], prescriptions: [plan('r1', 'Amoxicillin')], services: [line('s1', 'Cleaning')], items: '' },
    {
      name: 'a plan twice among others, counted by template',
      plans: [plan('t1', 'Root canal'), plan('t2', 'Crown'), plan('t1', 'Root canal')],
      prescriptions: [],
      services: [],
      items: 'Root canal (2)',
    },
    {
      name: 'a service three times',
      plans: [],
      prescriptions: [],
      services: [line('s1', 'Cleaning'), line('s1', 'Cleaning'), line('s2', 'X-ray'), line('s1', 'Cleaning')],
      items: 'Cleaning (3)',
    },
    {
      name: 'one of each kind, plans first, then prescriptions, then services',
      plans: [plan('t1', 'Root canal'), plan('t1', 'Root canal')],
      prescriptions: [plan('r1', 'Amoxicillin'), plan('r2', 'Ibuprofen'), plan('r2', 'Ibuprofen'), plan('r1', 'Amoxicillin')],
      services: [line('s1', 'Cleaning'), line('s1', 'Cleaning')],
      items: 'Root canal (2); Amoxicillin (2); Ibuprofen (2); Cleaning (2)',
    },
    {
      // The key decides, not the name: two templates may share a name, and a
      // template renamed between the rows is still one template.
      name: 'same name under two templates, and one template under two names',
      plans: [plan('t1', 'Filling'), plan('t2', 'Filling'), plan('t3', 'Sealant'), plan('t3', 'Sealant (old)')],
      prescriptions: [],
      services: [],
      items: 'Sealant (2)',
    },
    {
      // A treatment plan and a prescription made from templates that happen
      // to share an id are different attachments.
      name: 'the same id in two lists',
      plans: [plan('x', 'Whitening')],
      prescriptions: [plan('x', 'Whitening gel')],
      services: [line('x', 'Whitening visit')],
      items: '',
    },
  ])('$name', ({ plans, prescriptions, services, items }) => {
    expect(repeatedItemsText(repeatedAttachments(plans, prescriptions, services))).toBe(items);
  });

  it('marks every row whose key is repeated, and no other', () => {
    const rows = [plan('t1'), plan('t2'), plan('t1'), plan('t3'), plan('t3'), plan('t3')];
    expect([...repeatedKeys(rows, (r) => r.template_id)].sort()).toEqual(['t1', 't3']);
    expect(repeatedKeys([plan('t1')], (r) => r.template_id).size).toBe(0);
  });
});
