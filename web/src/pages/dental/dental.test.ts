import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import type { Finding, PerioMeasurement, PlanItem } from './dental.service';
import {
  chartRows,
  conflictingTeeth,
  dentitionForAge,
  ageFromBirth,
  openFindingsOfTooth,
  shownFinding,
  teethOutsideDrawing,
} from './odontogram.helpers';
import { emptyInputs, examSummary, measurementsToSend, outOfRangeFields, siteNameKey } from './perioChart';
import { displayToothNumber, parseTooth, toothName } from '../../lib/dental/toothNames';
import { billPlanInput, billableItems, itemLabel, itemsForTooth, planTotal } from './treatmentPlan';

const en = translatorFor('en');
const es = translatorFor('es');

let nextId = 0;
function finding(tooth: number, extra: Partial<Finding> = {}): Finding {
  nextId += 1;
  return {
    id: `f${nextId}`,
    patient_id: 'p',
    tooth_fdi: tooth,
    surface: null,
    condition_code: 'caries',
    status: 'existing',
    appointment_id: null,
    detected_at: `2030-01-01 10:00:00.${String(nextId).padStart(3, '0')}`,
    resolved_at: null,
    note: null,
    indication: null,
    treatment_item_id: null,
    ...extra,
  };
}

function measurement(site: string, extra: Partial<PerioMeasurement> = {}): PerioMeasurement {
  return {
    id: `pm-e-16-${site}`,
    perio_exam_id: 'e',
    tooth_fdi: 16,
    site,
    pocket_depth_mm: null,
    recession_mm: null,
    bleeding: 0,
    suppuration: null,
    mobility: null,
    furcation: null,
    ...extra,
  };
}

describe('tooth numbers', () => {
  it('shows each numbering system', () => {
    const cases: [number, string, string][] = [
      [18, 'universal', '1'], [11, 'universal', '8'], [21, 'universal', '9'], [28, 'universal', '16'],
      [38, 'universal', '17'], [31, 'universal', '24'], [41, 'universal', '25'], [48, 'universal', '32'],
      [55, 'universal', 'A'], [51, 'universal', 'E'], [61, 'universal', 'F'], [65, 'universal', 'J'],
      [75, 'universal', 'K'], [71, 'universal', 'O'], [81, 'universal', 'P'], [85, 'universal', 'T'],
      [16, 'palmer', 'UR6'], [51, 'palmer', 'URA'], [75, 'palmer', 'LLE'], [85, 'palmer', 'LRE'],
      [16, 'fdi', '16'], [16, 'roman', '16'],
    ];
    for (const [fdi, system, shown] of cases) expect(displayToothNumber(fdi, system), `${fdi} ${system}`).toBe(shown);
  });

  it('refuses what is no tooth', () => {
    for (const value of [19, 59, 0, 100, 15.5]) {
      expect(parseTooth(value)).toBeNull();
      expect(displayToothNumber(value, 'universal')).toBe(String(value));
      expect(toothName(value, en)).toBeNull();
    }
  });

  it('names a tooth in the language of the page', () => {
    expect(toothName(16, en)).toBe('Upper right first molar');
    expect(toothName(75, en)).toBe('Lower left primary second molar');
    expect(toothName(16, es)).toBe('primer molar superior derecho');
  });
});

describe('chart layout', () => {
  it('opens the dentition of the patient age', () => {
    expect(dentitionForAge(null)).toBe('permanent');
    expect(dentitionForAge(5)).toBe('primary');
    expect(dentitionForAge(6)).toBe('mixed');
    expect(dentitionForAge(12)).toBe('mixed');
    expect(dentitionForAge(13)).toBe('permanent');
    expect(ageFromBirth('2020-06-15', new Date(2026, 5, 15))).toBe(6);
    expect(ageFromBirth('2020-06-15', new Date(2026, 5, 14))).toBe(5);
    expect(ageFromBirth(null)).toBeNull();
  });

  it('puts each primary tooth under its permanent successor in mixed mode', () => {
    const [upper, upperPrimary] = chartRows('mixed');
    expect(upperPrimary).toHaveLength(16);
    expect(upperPrimary[upper.indexOf(15)]).toBe(55);
    expect(upperPrimary[upper.indexOf(21)]).toBe(61);
    expect(chartRows('anything')).toEqual(chartRows('permanent'));
  });

  it('finds conflicting teeth and teeth outside the drawing', () => {
    const findings = [
      finding(16), finding(16), // two whole-tooth findings: a conflict
      finding(26, { surface: 'MO' }), finding(26), // different surface values: no conflict
      finding(36, { surface: 'O' }), finding(36, { surface: 'O', resolved_at: '2030-01-02' }),
      finding(75), finding(19), finding(75),
    ];
    expect(conflictingTeeth(findings, [36, 26, 16])).toEqual([16]);
    expect(teethOutsideDrawing(findings, chartRows('permanent').flat() as number[])).toEqual([19, 75]);
    expect(shownFinding(findings, 16)?.id).toBe(findings[1].id);
    expect(openFindingsOfTooth(findings, 36)).toHaveLength(1);
  });
});

describe('periodontal chart', () => {
  it('names lingual sites palatal on upper teeth', () => {
    expect(en(siteNameKey('ML', 26))).toBe('Mesiopalatal');
    expect(en(siteNameKey('L', 26))).toBe('Palatal');
    expect(en(siteNameKey('DL', 36))).toBe('Distolingual');
    expect(en(siteNameKey('MB', 26))).toBe('Mesiobuccal');
  });

  it('blocks measurements outside 0 to 15 mm', () => {
    const inputs = emptyInputs();
    inputs.MB.pocket = '16';
    inputs.MB.recession = '-1';
    inputs.L.pocket = '15';
    inputs.DL.recession = 'abc';
    expect(outOfRangeFields(inputs)).toEqual(['MB PD', 'MB REC', 'DL REC']);
  });

  it('sums up an exam', () => {
    const summary = examSummary([
      measurement('MB', { bleeding: 1, pocket_depth_mm: 3 }),
      measurement('B', { bleeding: 1, pocket_depth_mm: 4 }),
      measurement('DB'),
    ]);
    expect(summary).toEqual({ bopPct: 67, meanPd: 3.5, sites: 3 });
    expect(examSummary([])).toEqual({ bopPct: 0, meanPd: 0, sites: 0 });
  });

  it('sends entered sites and clears emptied ones, keeping what the chart does not edit', () => {
    const inputs = emptyInputs();
    inputs.MB = { pocket: '4', recession: '1', bleeding: true };
    const stored = [measurement('DL', { pocket_depth_mm: 5, suppuration: 1, mobility: 2, furcation: 3 })];
    const sent = measurementsToSend(inputs, 'e', 16, stored);
    expect(sent).toEqual([
      { perio_exam_id: 'e', tooth_fdi: 16, site: 'MB', pocket_depth_mm: 4, recession_mm: 1, bleeding: 1 },
      {
        perio_exam_id: 'e', tooth_fdi: 16, site: 'DL', pocket_depth_mm: null, recession_mm: null, bleeding: 0,
        suppuration: 1, mobility: 2, furcation: 3,
      },
    ]);
  });
});

describe('treatment plan', () => {
  const item = (extra: Partial<PlanItem>): PlanItem => ({
    id: 'i', patient_id: 'p', procedure_id: null, tooth_fdi: null, surface: null, status: 'planned', sequence: null,
    cost: null, appointment_id: null, invoice_item_id: null, note: null, ...extra,
  });

  it('counts billable items and totals everything but cancelled work', () => {
    const items = [
      item({ id: 'a', status: 'approved', cost: 100 }),
      item({ id: 'b', status: 'approved', cost: 50 }),
      item({ id: 'c', status: 'completed', cost: 25, invoice_item_id: 'line' }),
      item({ id: 'd', status: 'cancelled', cost: 999 }),
      item({ id: 'e', status: 'planned' }),
    ];
    expect(billableItems(items).map((i) => i.id)).toEqual(['a', 'b']);
    expect(planTotal(items)).toBe(175);
  });

  it('bills the billable items in list order, with the practice settings only once the branding has loaded', () => {
    const items = [
      item({ id: 'c', status: 'completed' }),
      item({ id: 'p', status: 'planned' }),
      item({ id: 'a', status: 'approved' }),
      item({ id: 'b', status: 'approved', invoice_item_id: 'line' }),
    ];
    expect(billPlanInput('pt', items, null)).toEqual({ patient_id: 'pt', item_ids: ['c', 'a'] });
    expect(billPlanInput('pt', items, { tax_base: 'post_discount', default_tax_rate: 16, default_currency: ' mxn ', tax_rounding: 'up' })).toEqual({
      patient_id: 'pt',
      item_ids: ['c', 'a'],
      tax_base: 'post_discount',
      tax_rate: 16,
      currency: 'MXN',
      tax_rounding: 'up',
    });
    // A blank currency is left out for the core to fill.
    expect(billPlanInput('pt', items, { default_currency: '  ' })).toEqual({
      patient_id: 'pt',
      item_ids: ['c', 'a'],
      tax_base: 'pre_discount',
      tax_rate: 0,
      tax_rounding: 'nearest',
    });
  });

  it('labels items whose procedure left the catalogue', () => {
    const procedures = [{ id: 'p1', code: null, name: 'Crown', category: null, default_cost: 300, default_duration_min: null, is_active: 1, sort_order: 0 }];
    expect(itemLabel(item({ procedure_id: 'p1', procedure_name: 'Old crown' }), procedures, en)).toBe('Crown');
    expect(itemLabel(item({ procedure_id: 'gone', procedure_name: 'Inlay', procedure_retired: true }), procedures, en)).toBe(
      'Inlay (removed from the catalogue)',
    );
    expect(itemLabel(item({}), procedures, en)).toBe('-');
  });

  it('lists the items on a finding tooth first', () => {
    const items = [item({ id: 'x', tooth_fdi: 11 }), item({ id: 'y', tooth_fdi: 46 }), item({ id: 'z' })];
    expect(itemsForTooth(items, 46).map((i) => i.id)).toEqual(['y', 'x', 'z']);
  });
});
