/*
 * Fills a database with a made-up Spanish-speaking clinic and takes it out again while keeping
 * rows the practice has begun to use. Seeding writes rows flagged is_sample = 1, parents before
 * children; their content follows from loop indexes and the fixed tables, while ids are fresh and
 * dates count from today. Clearing first drops the flag of sample rows that practice rows point
 * to, then deletes what is still flagged, children before parents. Each job runs in one
 * transaction, which ends by discarding the captures made since its starting mark and committing,
 * so a failure leaves no half-made set.
 */
#include "db/sample_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/field_capture.hpp"
#include "db/sync_registry.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::db {

namespace {

// ---- the fixed content ------------------------------------------------------

constexpr const char* kPatientDomain = "pacientes.example";
constexpr const char* kStaffDomain = "clinica.example";

// pick_sample_name takes its indexes modulo 30, so these three name lists must keep 30 entries or
// the modulus must change with them. Their accented letters all lie in U+00C0 to U+00FF, the range
// mail_part can spell in ASCII.
const char* const kFemale[30] = {
    "María",   "Ana",     "Isabel",    "Laura",  "Carmen",   "Sofía",    "Lucía",   "Elena",  "Patricia",  "Beatriz",
    "Daniela", "Camila",  "Valentina", "Andrea", "Gabriela", "Verónica", "Adriana", "Mónica", "Silvia",    "Cristina",
    "Paola",   "Natalia", "Rocío",     "Marta",  "Inés",     "Pilar",    "Rosa",    "Julia",  "Alejandra", "Clara"};
const char* const kMale[30] = {
    "Juan",   "Carlos",  "Pedro", "Miguel",  "José",   "Diego",  "Roberto",   "Luis",     "Javier",  "Francisco",
    "Manuel", "Antonio", "Jorge", "Ricardo", "Daniel", "Sergio", "Alejandro", "Fernando", "Andrés",  "Eduardo",
    "Raúl",   "Hugo",    "Pablo", "Rubén",   "Óscar",  "Mario",  "Gustavo",   "Iván",     "Alberto", "Tomás"};
const char* const kSurnames[30] = {
    "González", "Rodríguez", "Martínez", "López",   "Hernández", "García", "Díaz",    "Sánchez", "Ramírez",  "Torres",
    "Flores",   "Morales",   "Ortiz",    "Jiménez", "Ruiz",      "Pérez",  "Castro",  "Vargas",  "Mendoza",  "Cruz",
    "Silva",    "Rojas",     "Núñez",    "Aguilar", "Romero",    "Reyes",  "Herrera", "Medina",  "Castillo", "Vega"};
// The patient loop picks a street modulo 15, the length of this list.
const char* const kStreets[15] = {"Calle Principal", "Av. Central", "Calle Secundaria", "Av. Norte",
                                  "Calle Sur",       "Av. Este",    "Calle Oeste",      "Av. Diagonal",
                                  "Calle Centro",    "Av. Reforma", "Calle Libertad",   "Av. Independencia",
                                  "Calle Hidalgo",   "Av. Juárez",  "Calle Morelos"};
// Title and role of staff member s. The order is tied to pick_sample_name, which gives even seeds
// a female and odd seeds a male name: entries 0 and 2 are "Dra." and entry 1 is "Dr.", so a
// reordering must keep that parity.
const char* const kStaffRoles[10][2] = {{"Dra.", "doctor"},         {"Dr.", "doctor"},          {"Dra.", "doctor"},
                                        {"Enf.", "nurse"},          {"Enf.", "nurse"},          {"Enf.", "nurse"},
                                        {"Recep.", "receptionist"}, {"Recep.", "receptionist"}, {"Aux.", "assistant"},
                                        {"Aux.", "assistant"}};
// Name and description. Services refer to a category by this name and not by its id, so a renamed
// entry must be renamed in kServices too.
const char* const kServiceCategories[6][2] = {
    {"Consultas", "Servicios de consulta médica general y especializada"},
    {"Procedimientos", "Procedimientos médicos y quirúrgicos menores"},
    {"Terapias", "Sesiones de terapia y tratamiento continuo"},
    {"Estudios", "Estudios y pruebas diagnósticas"},
    {"Vacunación", "Aplicación de vacunas y biológicos"},
    {"Urgencias", "Atención de urgencias y primeros auxilios"},
};
// One row of the service list. The price also feeds appointment fees and invoice totals, and the
// minutes set the end time of each sample appointment.
struct Service {
    const char* name;
    const char* category;
    int price;
    int minutes;
    const char* description;
};
// Position matters: appointments, materials and invoices pick services by index modulo 28. Adding
// or removing a row means changing those moduli, the loops over 28 and the count in the success
// message.
const Service kServices[28] = {
    {"Consulta General", "Consultas", 350, 30, "Consulta médica general"},
    {"Consulta Especializada", "Consultas", 550, 45, "Consulta con especialista"},
    {"Consulta Pediátrica", "Consultas", 400, 30, "Consulta pediátrica"},
    {"Consulta Ginecológica", "Consultas", 600, 45, "Consulta ginecológica"},
    {"Control de Rutina", "Consultas", 280, 20, "Control y seguimiento"},
    {"Control Prenatal", "Consultas", 450, 30, "Seguimiento de embarazo"},
    {"Curación Menor", "Procedimientos", 200, 15, "Curación de heridas menores"},
    {"Curación Mayor", "Procedimientos", 380, 30, "Curación de heridas profundas"},
    {"Extracción Simple", "Procedimientos", 450, 30, "Procedimiento de extracción"},
    {"Sutura", "Procedimientos", 520, 30, "Sutura de heridas"},
    {"Drenaje de Absceso", "Procedimientos", 480, 30, "Drenaje y limpieza"},
    {"Retiro de Puntos", "Procedimientos", 180, 15, "Retiro de suturas"},
    {"Aplicación de Inyección", "Procedimientos", 150, 10, "Aplicación intramuscular"},
    {"Terapia Física", "Terapias", 300, 60, "Sesión de fisioterapia"},
    {"Terapia Respiratoria", "Terapias", 320, 45, "Tratamiento respiratorio"},
    {"Terapia Ocupacional", "Terapias", 310, 60, "Rehabilitación funcional"},
    {"Masaje Terapéutico", "Terapias", 260, 50, "Masaje médico"},
    {"Electrocardiograma", "Estudios", 380, 20, "ECG en reposo"},
    {"Pruebas de Laboratorio", "Estudios", 420, 15, "Toma de muestras"},
    {"Ultrasonido", "Estudios", 650, 30, "Estudio ecográfico"},
    {"Densitometría", "Estudios", 580, 25, "Densitometría ósea"},
    {"Vacuna Influenza", "Vacunación", 220, 10, "Vacuna estacional contra la influenza"},
    {"Vacuna Triple Viral", "Vacunación", 280, 10, "SRP"},
    {"Vacuna Hepatitis B", "Vacunación", 250, 10, "Vacuna hepatitis B"},
    {"Vacuna Tétanos", "Vacunación", 200, 10, "Refuerzo antitetánico"},
    {"Atención de Urgencia", "Urgencias", 750, 60, "Consulta de urgencias"},
    {"Nebulización", "Urgencias", 220, 20, "Terapia con nebulizador"},
    {"Suero Intravenoso", "Urgencias", 380, 45, "Hidratación parenteral"},
};
// ItemTemplate::category is an index into this list, so its order must match the numbers in
// kItems.
const char* const kInventoryCategories[6][2] = {
    {"Medicamentos", "Fármacos y medicamentos de uso general"},
    {"Material de Curación", "Gasas, vendas, apósitos y material estéril"},
    {"Instrumental", "Instrumentos médicos y quirúrgicos"},
    {"Insumos Médicos", "Jeringas, agujas, guantes y otros consumibles"},
    {"Equipo de Protección", "EPP y material de bioseguridad"},
    {"Vacunas y Biológicos", "Biológicos refrigerados"},
};
// One kind of stock item. The category runs from 0 to 5, and the minimum is both the alert level
// and the base of the low stock figure that some items get.
struct ItemTemplate {
    const char* name;
    const char* unit;
    int category;
    int stock;
    int minimum;
};
// 67 templates serve 100 items: items 67 to 99 use templates 0 to 32 a second time, with a suffix
// on the name.
const ItemTemplate kItems[67] = {
    {"Paracetamol", "tableta", 0, 150, 50},
    {"Ibuprofeno", "tableta", 0, 200, 50},
    {"Amoxicilina", "cápsula", 0, 80, 30},
    {"Loratadina", "tableta", 0, 120, 40},
    {"Omeprazol", "cápsula", 0, 90, 30},
    {"Naproxeno", "tableta", 0, 110, 40},
    {"Diclofenaco", "tableta", 0, 95, 30},
    {"Metformina", "tableta", 0, 140, 50},
    {"Losartán", "tableta", 0, 100, 40},
    {"Salbutamol", "frasco", 0, 25, 10},
    {"Insulina NPH", "frasco", 0, 18, 8},
    {"Solución Salina 500ml", "frasco", 0, 60, 20},
    {"Suero Glucosado 5%", "frasco", 0, 45, 15},
    {"Gasa Estéril", "pieza", 1, 300, 100},
    {"Venda Elástica", "rollo", 1, 80, 20},
    {"Venda de Yeso", "rollo", 1, 30, 10},
    {"Apósito Adhesivo", "pieza", 1, 250, 80},
    {"Apósito Hidrocoloide", "pieza", 1, 60, 20},
    {"Alcohol 70%", "litro", 1, 10, 3},
    {"Agua Oxigenada", "litro", 1, 8, 2},
    {"Yodo Povidona", "litro", 1, 6, 2},
    {"Cinta Adhesiva Médica", "rollo", 1, 75, 25},
    {"Suturas Absorbibles", "pieza", 1, 80, 30},
    {"Suturas No Absorbibles", "pieza", 1, 80, 30},
    {"Tijeras Quirúrgicas", "pieza", 2, 12, 4},
    {"Pinzas de Disección", "pieza", 2, 14, 5},
    {"Pinzas Kelly", "pieza", 2, 10, 4},
    {"Bisturí Desechable", "pieza", 2, 40, 15},
    {"Termómetro Digital", "pieza", 2, 15, 5},
    {"Estetoscopio", "pieza", 2, 8, 3},
    {"Baumanómetro", "pieza", 2, 6, 2},
    {"Oxímetro de Pulso", "pieza", 2, 9, 3},
    {"Otoscopio", "pieza", 2, 4, 2},
    {"Jeringa 3ml", "pieza", 3, 500, 150},
    {"Jeringa 5ml", "pieza", 3, 400, 120},
    {"Jeringa 10ml", "pieza", 3, 250, 80},
    {"Jeringa 20ml", "pieza", 3, 150, 50},
    {"Aguja 21G", "pieza", 3, 300, 100},
    {"Aguja 23G", "pieza", 3, 350, 100},
    {"Aguja 25G", "pieza", 3, 280, 100},
    {"Catéter IV 18G", "pieza", 3, 90, 30},
    {"Catéter IV 20G", "pieza", 3, 120, 40},
    {"Catéter IV 22G", "pieza", 3, 100, 35},
    {"Equipo de Venoclisis", "pieza", 3, 70, 25},
    {"Sonda Foley", "pieza", 3, 25, 10},
    {"Sonda Nasogástrica", "pieza", 3, 20, 8},
    {"Hisopos Estériles", "pieza", 3, 400, 100},
    {"Depresores Linguales", "pieza", 3, 500, 150},
    {"Guantes Látex Ch", "par", 4, 100, 30},
    {"Guantes Látex M", "par", 4, 150, 40},
    {"Guantes Látex G", "par", 4, 120, 35},
    {"Guantes Nitrilo Ch", "par", 4, 90, 30},
    {"Guantes Nitrilo M", "par", 4, 130, 40},
    {"Guantes Nitrilo G", "par", 4, 110, 35},
    {"Cubrebocas N95", "pieza", 4, 80, 20},
    {"Cubrebocas KN95", "pieza", 4, 200, 50},
    {"Cubrebocas Quirúrgico", "pieza", 4, 400, 100},
    {"Bata Desechable", "pieza", 4, 50, 15},
    {"Gorro Quirúrgico", "pieza", 4, 200, 50},
    {"Cubrezapatos", "par", 4, 300, 80},
    {"Lentes de Protección", "pieza", 4, 25, 8},
    {"Caretas Protectoras", "pieza", 4, 18, 6},
    {"Vacuna Influenza", "dosis", 5, 40, 15},
    {"Vacuna Hepatitis B", "dosis", 5, 30, 10},
    {"Vacuna Triple Viral", "dosis", 5, 25, 10},
    {"Vacuna Tétanos", "dosis", 5, 35, 12},
    {"Vacuna Neumococo", "dosis", 5, 20, 8},
};
struct PlanTemplate {
    const char* name;
    const char* description;
    const char* diagnosis;
    int sessions;
};
const PlanTemplate kPlans[12] = {
    {"Plan de Tratamiento Integral - Diabetes", "Tratamiento completo para control de diabetes tipo 2",
     "Diabetes Mellitus tipo 2", 12},
    {"Terapia Física Post-Operatoria", "Sesiones de fisioterapia para recuperación post-quirúrgica",
     "Recuperación post-quirúrgica de rodilla", 12},
    {"Control de Hipertensión", "Plan de 6 meses para control de presión arterial", "Hipertensión arterial esencial",
     6},
    {"Rehabilitación Cardíaca", "Programa estructurado de rehabilitación cardíaca", "Post-infarto agudo de miocardio",
     24},
    {"Tratamiento de Asma", "Plan de manejo de asma bronquial moderada", "Asma bronquial persistente", 8},
    {"Control Prenatal", "Seguimiento integral del embarazo", "Embarazo de 16 semanas", 9},
    {"Manejo de Dolor Crónico", "Plan multimodal para dolor lumbar crónico", "Lumbalgia crónica", 16},
    {"Tratamiento de Obesidad", "Plan integral de pérdida de peso", "Obesidad grado II", 24},
    {"Control Tiroides", "Seguimiento de hipotiroidismo", "Hipotiroidismo subclínico", 6},
    {"Recuperación Post-Fractura", "Rehabilitación de fractura de muñeca", "Fractura de Colles consolidada", 10},
    {"Tratamiento de Migraña", "Manejo preventivo de migraña crónica", "Migraña sin aura crónica", 12},
    {"Cuidado de Heridas", "Manejo de úlcera por presión", "Úlcera por presión grado II", 8},
};
// The columns are title, symptoms, treatment and observations; the record step joins the last
// three under their headings in that order.
const char* const kNotes[8][4] = {
    {"Consulta General", "Paciente refiere dolor de cabeza ocasional. Signos vitales normales.",
     "Paracetamol 500mg c/8hrs por 3 días", "Paciente estable, buen estado general"},
    {"Consulta Especializada", "Evaluación de dolor lumbar crónico. Movilidad reducida.",
     "Ibuprofeno 400mg c/12hrs, terapia física", "Se recomienda iniciar fisioterapia"},
    {"Control de Rutina", "Control post-tratamiento. Paciente asintomático.", "Continuar con tratamiento actual",
     "Evolución favorable"},
    {"Consulta General", "Síntomas de resfriado común. Congestión nasal.", "Loratadina 10mg c/24hrs por 5 días",
     "Cuadro viral leve"},
    {"Control Prenatal", "Embarazo en evolución sin complicaciones.", "Ácido fólico, suplementos vitamínicos",
     "Próximo control en 4 semanas"},
    {"Consulta Pediátrica", "Niño con tos productiva de 5 días.", "Salbutamol nebulizado, hidratación",
     "Mejoría esperada en 48-72 horas"},
    {"Consulta Ginecológica", "Control anual sin hallazgos relevantes.",
     "Continuar autocuidado, próxima cita en 12 meses", "Resultados de laboratorio dentro de rangos"},
    {"Urgencias", "Crisis hipertensiva controlada en consulta.", "Ajuste de losartán 50mg, monitoreo en domicilio",
     "Reevaluación en 24 horas"},
};
// One prescription template with its single line. The medication is plain text, so a line can
// stand without an inventory item; quantity becomes quantity_per_dispense.
struct Prescription {
    const char* name;
    const char* medication;
    const char* dosage;
    const char* frequency;
    const char* duration;
    int quantity;
    const char* diagnosis;
};
const Prescription kPrescriptions[8] = {
    {"Analgésico común", "Paracetamol 500mg", "500mg", "1 tableta cada 8 horas", "5 días", 15, "Dolor leve a moderado"},
    {"Antiinflamatorio", "Ibuprofeno 400mg", "400mg", "1 tableta cada 12 horas", "5 días", 10, "Inflamación"},
    {"Antihistamínico", "Loratadina 10mg", "10mg", "1 tableta cada 24 horas", "10 días", 10, "Reacción alérgica"},
    {"Curso antibiótico", "Amoxicilina 500mg", "500mg", "1 cápsula cada 8 horas", "7 días", 21, "Infección bacteriana"},
    {"Protección gástrica", "Omeprazol 20mg", "20mg", "1 cápsula en ayunas", "14 días", 14, "Gastritis"},
    {"Control diabetes", "Metformina 850mg", "850mg", "1 tableta con cena", "30 días", 30, "Diabetes Mellitus tipo 2"},
    {"Control hipertensión", "Losartán 50mg", "50mg", "1 tableta cada mañana", "30 días", 30, "Hipertensión arterial"},
    {"Broncodilatador", "Salbutamol Inhalador", "100mcg", "2 inhalaciones cada 6h", "30 días", 1, "Asma bronquial"},
};
// Repeats act as weights: a past appointment draws one of nine entries, seven of which are
// "completed".
const char* const kPastStatuses[9] = {"completed", "completed", "completed", "completed", "completed",
                                      "completed", "completed", "cancelled", "no-show"};
const char* const kAppointmentTypes[5] = {"consultation", "follow_up", "procedure", "therapy", "check_up"};
// The index is a & 3, which fits a list of exactly four entries.
const int kMinutes[4] = {0, 15, 30, 45};
// Repeats are weights here too. Over 24 invoices the list runs three times, which makes 12 paid, 6
// pending, 3 overdue and 3 draft.
const char* const kInvoiceStatuses[8] = {"paid", "paid", "paid", "paid", "pending", "pending", "overdue", "draft"};
// A negative offset puts the due time in the past, a positive one in the future, counted in days
// from the moment of seeding.
struct Followup {
    const char* reason;
    const char* channel;
    int offset_days;
    bool completed;
};
const Followup kFollowups[6] = {
    {"Control post-operatorio", "phone", 2, false},
    {"Revisión de medicación", "email", 5, false},
    {"Recordatorio de cita de seguimiento", "sms", -1, false},
    {"Resultados de laboratorio pendientes", "phone", -3, false},
    {"Confirmar disponibilidad para limpieza", "in_person", 9, false},
    {"Llamada de bienvenida", "phone", -7, true},
};
// One finding on one tooth; the number goes into tooth_fdi as it stands.
struct Condition {
    int tooth;
    const char* code;
};
// Dental patient p takes set p % 6. The sets hold 25 findings together, and 24 patients use each
// set four times, which makes 100 rows.
const std::vector<std::vector<Condition>> kConditionSets = {
    {{11, "caries"}, {36, "filling"}, {46, "crown"}, {24, "sealant"}},
    {{16, "filling"}, {26, "filling"}, {37, "caries"}},
    {{11, "veneer"}, {12, "veneer"}, {21, "veneer"}, {22, "veneer"}},
    {{48, "missing"}, {38, "missing"}, {36, "implant"}, {35, "crown"}},
    {{14, "caries"}, {15, "caries"}, {44, "filling"}, {45, "sealant"}, {27, "fracture"}},
    {{17, "crown"}, {27, "bridge"}, {26, "bridge"}, {25, "bridge"}, {34, "filling"}},
};
// Measuring site and pocket depth in millimetres, all written for tooth 11 of the one sample exam.
const std::pair<const char*, int> kPerioSites[3] = {{"MB", 3}, {"B", 2}, {"DB", 4}};

// The 37 tables of sample rows, children before the rows they point to.
const char* const kClearOrder[37] = {
    "perio_measurements",
    "perio_exams",
    "dental_treatment_items",
    "dental_procedures",
    "dental_conditions",
    "dental_images",
    "lab_cases",
    "patient_recare",
    "operatories",
    "payments",
    "appointment_treatment_plans",
    "appointment_prescriptions",
    "appointment_material_sources",
    "appointment_materials_planned",
    "appointment_materials_used",
    "appointment_services",
    "invoice_items",
    "service_materials",
    "treatment_template_materials",
    "prescription_template_items",
    "records",
    "invoices",
    "appointments",
    "treatment_plan_templates",
    "prescription_templates",
    "inventory_transactions",
    "inventory_lots",
    "inventory_stock",
    "purchase_orders",
    "inventory_items",
    "inventory_locations",
    "inventory_categories",
    "services",
    "service_categories",
    "staff",
    "patient_followups",
    "patients",
};

// Links of the practice's rows to sample rows that the schema does not declare
// as foreign keys (child table, column, parent table). A column that may name
// rows of several tables is listed once per table; ids never repeat across
// tables, so each check only matches the row it names.
struct Link {
    // The child may be a table that is not cleared itself, such as visit_completions. Its rows
    // still keep the sample rows they name.
    const char* child;
    const char* column;
    const char* parent;
};
// foreign_keys adds an entry only when the child table has the column, so an entry for a table
// absent from this database is skipped. The parent column is taken to be id throughout.
const Link kLinks[] = {
    {"inventory_transactions", "item_id", "inventory_items"},
    {"inventory_lots", "item_id", "inventory_items"},
    {"inventory_stock", "item_id", "inventory_items"},
    {"service_materials", "item_id", "inventory_items"},
    {"appointment_materials_planned", "item_id", "inventory_items"},
    {"appointment_materials_used", "item_id", "inventory_items"},
    {"treatment_template_materials", "inventory_item_id", "inventory_items"},
    {"prescription_template_items", "inventory_item_id", "inventory_items"},
    {"appointments", "service_id", "services"},
    {"appointments", "staff_id", "staff"},
    {"appointments", "accepted_by_staff_id", "staff"},
    {"appointments", "operatory_id", "operatories"},
    {"appointments", "recurrence_parent_id", "appointments"},
    {"appointment_material_sources", "appointment_id", "appointments"},
    {"appointment_material_sources", "item_id", "inventory_items"},
    {"appointment_material_sources", "planned_id", "appointment_materials_planned"},
    {"appointment_material_sources", "source_id", "appointment_services"},
    {"appointment_material_sources", "source_id", "appointment_materials_planned"},
    {"dental_treatment_items", "invoice_item_id", "invoice_items"},
    {"perio_exams", "examiner_staff_id", "staff"},
    {"po_receipt_baselines", "item_id", "inventory_items"},
    {"po_receipt_baselines", "lot_id", "inventory_lots"},
    {"po_receipt_baselines", "purchase_order_id", "purchase_orders"},
    {"records", "appointment_id", "appointments"},
    {"visit_completions", "appointment_id", "appointments"},
    {"visit_completion_lines", "appointment_id", "appointments"},
    {"visit_completion_lines", "item_id", "inventory_items"},
    {"invoice_items", "reference_id", "services"},
    {"invoice_items", "reference_id", "appointments"},
    {"invoice_items", "reference_id", "dental_treatment_items"},
    {"invoice_items", "reference_id", "inventory_items"},
    {"inventory_transactions", "reference_id", "appointments"},
    {"inventory_transactions", "reference_id", "purchase_orders"},
};

// Seedings and clearings of this process run one at a time; the database's
// own write lock keeps other processes' writers out of each transaction.
runtime::Serialiser& sample_work() {
    // A function-local static is built on first use, and C++ makes that safe when two threads
    // arrive together. The turn that enter() returns must be held for the whole job.
    static runtime::Serialiser s("sample data");
    return s;
}

// Spreads neighbouring numbers apart in a repeatable way. The unsigned arithmetic wraps by
// definition, so large inputs are no error. For 0 the result is 0xDEADBEEF, which is 3735928559,
// and modulo 15 that gives 14.
std::uint64_t sample_mix(std::uint64_t x) {
    return (x >> 16) ^ (x * 0x9E3779B97F4A7C15ULL + 0xDEADBEEFULL);
}

struct SampleName {
    std::string given, first_surname, second_surname;
};

// The same seed gives the same name in each run. Parity chooses the list and seed / 2 the entry:
// seed 0 is "María", seed 1 "Juan", seed 2 "Ana". Seeds 0 to 59 therefore use each of the 60 given
// names once, and the offsets 7 and 13 draw the two surnames separately.
SampleName pick_sample_name(std::uint64_t seed) {
    const char* given = (seed % 2 == 1) ? kMale[(seed / 2) % 30] : kFemale[(seed / 2) % 30];
    return {given, kSurnames[sample_mix(seed + 7) % 30], kSurnames[sample_mix(seed + 13) % 30]};
}

// The local part of a sample e-mail address: the name lower-cased, with the
// accented Latin letters written the way a person types them in an address
// (ó to o, ñ to n, ß to ss), so "Óscar Sánchez" becomes oscar.sanchez.
std::string mail_part(const std::string& text) {
    // ASCII spelling of U+00E0 to U+00FF (the small Latin-1 letters); empty drops the sign.
    static constexpr const char* kSmall[32] = {"a", "a", "a", "a", "a", "a", "ae", "c", "e",  "e", "e",
                                               "e", "i", "i", "i", "i", "d", "n",  "o", "o",  "o", "o",
                                               "o", "",  "o", "u", "u", "u", "u",  "y", "th", "y"};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // In UTF-8 the letters U+00C0 to U+00FF are the byte 0xC3 and one more byte. "í" is C3 AD,
        // so the index is 0xAD - 0xA0 = 13, which spells "i".
        if (c == 0xC3 && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            // Both bytes are consumed here, also when the second one yields nothing, so no half of
            // a letter reaches the address.
            ++i;
            // Must come before the shift below, which works on the capitals up to 0x9E.
            if (d == 0x9F) {
                out += "ss";
                continue;
            }
            // "Ó" is C3 93; adding 0x20 gives B3, the byte of "ó", index 19, "o". The
            // multiplication sign at 0x97 is left out of the shift, falls outside the range tested
            // next and is dropped.
            if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);  // capitals to small
            if (d >= 0xA0 && d <= 0xBF) out += kSmall[d - 0xA0];
            continue;
        }
        // Plain ASCII capitals become small; the dot between the names and other bytes pass
        // unchanged.
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    }
    return out;
}

std::string two(int v) {
    // 16 bytes hold any 32-bit int with its sign and the closing zero, so a value wider than two
    // digits is written in full and not cut.
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string four(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d", v);
    return b;
}

// A failure of one step, already worded for people.
struct SampleError : core::CommandError {
    using core::CommandError::CommandError;
    // Inherited constructors leave out the base's copy constructor, so this one turns a ready
    // CommandError into the type that the outer handlers look for.
    explicit SampleError(const core::CommandError& refusal) : core::CommandError(refusal) {}
};

// Runs `body`; a database failure that is no refusal of its own is told
// with the step's catalogued words ("Failed to ...: " and the failure), a
// refusal as it stands.
template <class F>
auto step(core::RefusalCodeName code, std::vector<std::string> params, F&& body) -> decltype(body()) {
    // The body's result passes through, so a step can also return a value it read. A SampleError
    // from a nested step is no DbError and keeps its first wording.
    try {
        return body();
    } catch (const DbError& e) {
        throw SampleError(db::refusal_behind_code(code, std::move(params), e));
    }
}
// For codes whose text takes no parameters.
template <class F>
auto step(core::RefusalCodeName code, F&& body) -> decltype(body()) {
    return step(code, {}, std::forward<F>(body));
}

// The ids exist before any row does, so later steps can name their parents by index without
// reading them back.
std::vector<std::string> fresh_ids(int n) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ids.push_back(core::new_uuid());
    return ids;
}

// Expects an open transaction and neither begins nor commits one: a failing step throws, and the
// caller's transaction takes back what earlier steps wrote. The steps are ordered so that each
// row's parents are already in place.
void seed(Connection& c, bool dental) {
    // These sizes are the ranges of the loops and moduli below. The 165 appointments appear in two
    // loops and the 100 items in several index formulas, so a new size must be carried through all
    // of them.
    const auto patients = fresh_ids(60), staff = fresh_ids(10), service_categories = fresh_ids(6),
               services = fresh_ids(28), inventory_categories = fresh_ids(6), items = fresh_ids(100),
               plans = fresh_ids(12), prescriptions = fresh_ids(8), appointments = fresh_ids(165);

    step("FAILED_CREATE_SAMPLE_PATIENT", [&] {
        Statement st = c.prepare(
            "INSERT INTO patients (id, first_name, last_name, date_of_birth, gender, phone, email, address, "
            "is_active, is_sample, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1, datetime('now'), "
            "datetime('now'))");
        for (int i = 0; i < 60; ++i) {
            // Even seeds give female names, which is why the gender below is "F" for even i.
            const auto n = pick_sample_name(static_cast<std::uint64_t>(i));
            // Years fall in 1945 to 2009, and days stop at 28 so that the date exists in each
            // month. Patient 1 gives 31 + 1945, 7 + 1 and 11 + 1, hence 1976-08-12.
            const std::string dob =
                four((i * 31) % 65 + 1945) + "-" + two((i * 7) % 12 + 1) + "-" + two((i * 11) % 28 + 1);
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each round resets before it binds.
            st.reset();
            // Phones run from 555-0100 to 555-0159, below the staff's 555-0200 to 555-0209.
            // Patient 0 lives at street 14 with number 0 % 900 + 100, which reads "Calle Morelos
            // 100".
            st.bind(1, patients[i])
                .bind(2, n.given)
                .bind(3, n.first_surname + " " + n.second_surname)
                .bind(4, dob)
                .bind(5, i % 2 == 0 ? "F" : "M")
                .bind(6, "555-" + four(i + 100))
                .bind(7, mail_part(n.given + "." + n.first_surname) + "@" + kPatientDomain)
                .bind(8, std::string(kStreets[sample_mix(static_cast<std::uint64_t>(i)) % 15]) + " " +
                             std::to_string(i % 900 + 100));
            st.run();
        }
    });
    step("FAILED_CREATE_SAMPLE_STAFF", [&] {
        Statement st = c.prepare(
            "INSERT INTO staff (id, first_name, last_name, role, email, phone, is_active, is_sample) VALUES (?, ?, "
            "?, ?, ?, ?, 1, 1)");
        for (int s = 0; s < 10; ++s) {
            // The offset 1000 keeps the parity of s but starts elsewhere in the lists: s = 0 gives
            // 500 % 30 = 20, "Paola", and s = 1 gives "Raúl".
            const auto n = pick_sample_name(static_cast<std::uint64_t>(s) + 1000);
            st.reset();
            st.bind(1, staff[s])
                .bind(2, std::string(kStaffRoles[s][0]) + " " + n.given)
                .bind(3, n.first_surname + " " + n.second_surname)
                .bind(4, kStaffRoles[s][1])
                .bind(5, mail_part(n.given + "." + n.first_surname) + "@" + kStaffDomain)
                .bind(6, "555-" + four(s + 200));
            st.run();
        }
    });
    step("FAILED_CREATE_SAMPLE_SERVICE_CATEGORY", [&] {
        Statement st =
            c.prepare("INSERT INTO service_categories (id, name, description, is_sample) VALUES (?, ?, ?, 1)");
        for (int k = 0; k < 6; ++k) {
            st.reset();
            st.bind(1, service_categories[k]).bind(2, kServiceCategories[k][0]).bind(3, kServiceCategories[k][1]);
            st.run();
        }
    });
    step("FAILED_CREATE_SAMPLE_SERVICE", [&] {
        Statement st = c.prepare(
            "INSERT INTO services (id, name, category, base_price, default_duration, description, is_active, "
            "is_sample) VALUES (?, ?, ?, ?, ?, ?, 1, 1)");
        // The category goes in as its name, so nothing here uses the ids of the service categories
        // inserted before.
        for (int b = 0; b < 28; ++b) {
            const Service& s = kServices[b];
            st.reset();
            st.bind(1, services[b])
                .bind(2, s.name)
                .bind(3, s.category)
                .bind(4, static_cast<double>(s.price))
                .bind(5, s.minutes)
                .bind(6, s.description);
            st.run();
        }
    });
    step("FAILED_CREATE_SAMPLE_INVENTORY_CATEGORY", [&] {
        Statement st =
            c.prepare("INSERT INTO inventory_categories (id, name, description, is_sample) VALUES (?, ?, ?, 1)");
        for (int k = 0; k < 6; ++k) {
            st.reset();
            st.bind(1, inventory_categories[k]).bind(2, kInventoryCategories[k][0]).bind(3, kInventoryCategories[k][1]);
            st.run();
        }
    });
    std::vector<double> item_cost(100);
    step("FAILED_CREATE_SAMPLE_INVENTORY_ITEM", [&] {
        Statement st = c.prepare(
            "INSERT INTO inventory_items (id, name, category_id, quantity_in_stock, min_stock_alert, unit, "
            "cost_per_unit, description, sku, is_active, reserved_quantity, is_sample) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, ?, 1, 0, 1)");
        // Item k and template k % 67 share unit, category and minimum; stock and cost are varied
        // by k so that stock lists have empty, low and normal entries to show.
        for (int k = 0; k < 100; ++k) {
            const ItemTemplate& t = kItems[k % 67];
            std::string name = t.name;
            // Since k stays below 100, k / 67 is 1 here and the suffix is " - Lote 2": item 67 is
            // "Paracetamol - Lote 2". The description keeps the bare template name.
            if (k >= 67) name += " - Lote " + std::to_string(k / 67 + 1);
            // Multiples of 14 are out of stock, the other multiples of 7 are low, and the rest
            // take the template's figure. Item 7, with a minimum of 50, gets 15. The floor of 1
            // keeps a low item with a tiny minimum from dropping below one unit.
            double stock = k % 14 == 0 ? 0.0 : (k % 7 == 0 ? std::max(0.3 * t.minimum, 1.0) : double(t.stock));
            // The last term makes costs differ slightly even where the remainder repeats. Item 14
            // costs 98 % 95 + 2 + 0.70 = 5.70, item 0 costs 2.00.
            item_cost[static_cast<std::size_t>(k)] = ((k * 7) % 95) + 2 + 0.05 * k;
            char sku[16];
            // Numbers run from SKU-10000 to SKU-10099, one for each item, so repeated templates
            // still get different codes.
            std::snprintf(sku, sizeof sku, "SKU-%05d", k + 10000);
            st.reset();
            st.bind(1, items[k])
                .bind(2, name)
                .bind(3, inventory_categories[t.category])
                .bind(4, stock)
                .bind(5, static_cast<double>(t.minimum))
                .bind(6, t.unit)
                .bind(7, item_cost[static_cast<std::size_t>(k)])
                .bind(8, std::string(t.name) + " - presentación clínica")
                .bind(9, sku);
            st.run();
        }
    });
    step("FAILED_CREATE_SAMPLE_SERVICE_MATERIAL", [&] {
        Statement st = c.prepare(
            "INSERT INTO service_materials (id, service_id, item_id, quantity_needed, sync_version, is_deleted, "
            "is_sample) VALUES (?, ?, ?, ?, 1, 0, 1)");
        for (int b = 0; b < 28; ++b) {
            // string_view makes this a comparison of the text; two const char pointers would
            // compare addresses. The six consultations are skipped, which leaves 22 services with
            // two materials each.
            if (std::string_view(kServices[b].category) == "Consultas") continue;
            for (int k = 0; k < 2; ++k) {
                st.reset();
                // The two items of a service lie 13 places apart, so they differ. Service 6 takes
                // item 30 with quantity (6 & 3) + 1 = 3 and item 43 with quantity 4.
                st.bind(1, core::new_uuid())
                    .bind(2, services[b])
                    .bind(3, items[(b * 5 + k * 13) % 100])
                    .bind(4, static_cast<double>(((b + k) & 3) + 1));
                st.run();
            }
        }
    });
    step("FAILED_CREATE_SAMPLE_TREATMENT_PLAN_TEMPLATE", [&] {
        Statement st = c.prepare(
            "INSERT INTO treatment_plan_templates (id, name, description, diagnosis, expected_sessions, is_active, "
            "is_sample) VALUES (?, ?, ?, ?, ?, 1, 1)");
        for (int t = 0; t < 12; ++t) {
            st.reset();
            st.bind(1, plans[t])
                .bind(2, kPlans[t].name)
                .bind(3, kPlans[t].description)
                .bind(4, kPlans[t].diagnosis)
                .bind(5, kPlans[t].sessions);
            st.run();
        }
    });
    step("FAILED_ADD_SAMPLE_TEMPLATE_MATERIAL", [&] {
        Statement st = c.prepare(
            "INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity, "
            "is_sample) VALUES (?, ?, ?, ?, 1)");
        // Each plan gets two items seven places apart, with quantities 5 and 8: plan 0 takes items
        // 0 and 7, plan 11 takes 33 and 40.
        for (int t = 0; t < 12; ++t)
            for (int k = 0; k < 2; ++k) {
                st.reset();
                st.bind(1, core::new_uuid())
                    .bind(2, plans[t])
                    .bind(3, items[(t * 3 + k * 7) % 100])
                    .bind(4, static_cast<double>(5 + 3 * k));
                st.run();
            }
    });

    // These three statements are prepared once and reused by the whole loop. The day offset is
    // bound as text and joined to ' days', which gives SQLite a modifier such as "-12 days".
    Statement appt = c.prepare(
        "INSERT INTO appointments (id, patient_id, service_id, staff_id, date, status, start_time, end_time, "
        "appointment_type, service_fee, notes, is_sample, created_at, updated_at) VALUES (?, ?, ?, ?, date('now', ? "
        "|| ' days'), ?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'))");
    Statement used = c.prepare(
        "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, is_sample, "
        "created_at) VALUES (?, ?, ?, ?, ?, 1, datetime('now'))");
    // Lets a usage row carry the unit cost that the inventory row actually holds.
    Statement cost = c.prepare("SELECT cost_per_unit FROM inventory_items WHERE id = ?");
    std::vector<std::string> statuses(165);
    for (int a = 0; a < 165; ++a) {
        // 3 and 28 share no factor, so stepping by 3 visits all 28 services before one repeats.
        const Service& s = kServices[(a * 3) % 28];
        // One mixed number serves for both the status and the appointment type; the 5000 sets
        // these draws apart from those made for names and streets.
        const std::uint64_t h = sample_mix(static_cast<std::uint64_t>(a) + 5000);
        // The day relative to today. The first 60 go back one day each, 50 more cover days -1 to
        // -50 a second time, five fall on today, and 50 lie ahead within 30 days: a = 144 gives
        // day 30 and a = 145 starts again at day 1.
        int d;
        if (a < 60)
            d = -(a + 1);
        else if (a < 110)
            d = -(a - 60 + 1);
        else if (a < 115)
            d = 0;
        else
            d = (a - 115) % 30 + 1;
        // Today's appointments count as scheduled too, so materials are recorded only for days
        // that have passed.
        const std::string status = d < 0 ? kPastStatuses[h % 9] : "scheduled";
        statuses[static_cast<std::size_t>(a)] = status;
        const int hour = a % 9 + 8, minute = kMinutes[a & 3];
        // Counted in minutes from midnight so that the hour carries over. Appointment 3 starts at
        // 11:45 with a 30-minute service: 660 + 45 + 30 = 735, which is 12:15. The latest start is
        // 16:45 and the longest service 60 minutes, so no appointment crosses midnight.
        const int end = hour * 60 + minute + s.minutes;
        std::optional<std::string> note;
        if (a % 5 == 0) note = "Cita " + std::to_string(a) + ": seguimiento de rutina";
        step("FAILED_CREATE_SAMPLE_APPOINTMENT", [&] {
            appt.reset();
            // Patients and staff repeat in turn. The fee is the list price plus less than 50:
            // appointment 30 has service 6 at 200 and fmod(51, 50) = 1, so about 201.
            appt.bind(1, appointments[a])
                .bind(2, patients[a % 60])
                .bind(3, services[(a * 3) % 28])
                .bind(4, staff[a % 10])
                .bind(5, std::to_string(d))
                .bind(6, status)
                .bind(7, two(hour) + ":" + two(minute))
                .bind(8, two(end / 60) + ":" + two(end % 60))
                .bind(9, kAppointmentTypes[h % 5])
                .bind(10, s.price + std::fmod(a * 1.7, 50.0))
                .bind(11, note);
            appt.run();
        });
        if (status != "completed") continue;
        // One to three items, eleven places apart, with quantities 1, 2 and 3. Appointment 4 uses
        // item 20 once and item 31 twice.
        for (int j = 0; j < a % 3 + 1; ++j) {
            const std::string& item = items[(a * 5 + j * 11) % 100];
            double unit_cost = 0;
            // The cost is a detail of the usage row, so a failed read sets it to 0 and does not
            // stop the seeding; the insert that follows does stop it.
            try {
                cost.reset();
                cost.bind(1, item);
                if (cost.step()) unit_cost = cost.real(0);
                // Ends the read before the next insert, so no cursor stays open on the inventory
                // table.
                cost.reset();
            } catch (const DbError&) {
                unit_cost = 0;
            }
            step("FAILED_RECORD_SAMPLE_MATERIAL_USAGE", [&] {
                used.reset();
                used.bind(1, core::new_uuid())
                    .bind(2, appointments[a])
                    .bind(3, item)
                    .bind(4, static_cast<double>(j + 1))
                    .bind(5, unit_cost);
                used.run();
            });
        }
    }
    step("FAILED_CREATE_SAMPLE_RECORD", [&] {
        Statement st = c.prepare(
            "INSERT INTO records (id, patient_id, record_type, title, content, is_sample) VALUES (?, ?, "
            "'clinical_note', ?, ?, 1)");
        // Eight notes are used six times each, for patients 0 to 47. They belong to the patient
        // alone; no appointment is set.
        for (int r = 0; r < 48; ++r) {
            const auto& n = kNotes[r % 8];
            st.reset();
            st.bind(1, core::new_uuid())
                .bind(2, patients[r % 60])
                .bind(3, n[0])
                .bind(4,
                      std::string("Síntomas:\n") + n[1] + "\n\nTratamiento:\n" + n[2] + "\n\nObservaciones:\n" + n[3]);
            st.run();
        }
    });
    {
        Statement tpl = c.prepare(
            "INSERT INTO prescription_templates (id, name, description, diagnosis, is_active, is_sample) VALUES (?, "
            "?, ?, ?, 1, 1)");
        Statement item = c.prepare(
            "INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, dosage, "
            "frequency, duration, quantity_per_dispense, refills_allowed, order_index, is_sample) VALUES (?, ?, ?, ?, "
            "?, ?, ?, ?, 0, 0, 1)");
        // Each template is inserted before its line, in separate steps, so the line has a parent
        // to point to and a failure tells which of the two it was.
        for (int t = 0; t < 8; ++t) {
            const Prescription& p = kPrescriptions[t];
            step("FAILED_CREATE_SAMPLE_PRESCRIPTION_TEMPLATE", [&] {
                tpl.reset();
                tpl.bind(1, prescriptions[t])
                    .bind(2, p.name)
                    .bind(3, std::string(p.medication) + " - " + p.frequency)
                    .bind(4, p.diagnosis);
                tpl.run();
            });
            step("FAILED_CREATE_SAMPLE_PRESCRIPTION_ITEM", [&] {
                item.reset();
                item.bind(1, core::new_uuid()).bind(2, prescriptions[t]);
                // Odd templates have no inventory item, so both kinds of prescription line occur.
                // Even ones take an item by index, t = 2 giving item 22; the medication text
                // always comes from the fixed table.
                if (t % 2 == 1)
                    item.bind(3, nullptr);
                else
                    item.bind(3, items[(t * 11) % 100]);
                item.bind(4, p.medication)
                    .bind(5, p.dosage)
                    .bind(6, p.frequency)
                    .bind(7, p.duration)
                    .bind(8, p.quantity);
                item.run();
            });
        }
    }
    {
        Statement plan = c.prepare(
            "INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, "
            "is_final_session, clinician_notes, sync_version, is_deleted, is_sample) VALUES (?, ?, ?, ?, ?, ?, 0, 0, "
            "1)");
        Statement rx = c.prepare(
            "INSERT INTO appointment_prescriptions (id, appointment_id, template_id, dispensed_quantity, "
            "clinician_notes, issued_at, sync_version, is_deleted, is_sample) VALUES (?, ?, ?, ?, 'Receta emitida en "
            "la consulta', datetime('now'), 0, 0, 1)");
        Statement extra = c.prepare(
            "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at, "
            "updated_at, sync_version, is_deleted, is_sample) VALUES (?, ?, ?, ?, 1, datetime('now'), "
            "datetime('now'), 1, 0, 1)");
        Statement read_status = c.prepare("SELECT status FROM appointments WHERE id = ?");
        // A second pass over the appointments, since these rows need the appointment and the
        // templates to exist. The tests are independent: appointment 0 gets a plan, a prescription
        // and an extra service, appointment 4 a plan only.
        for (int a = 0; a < 165; ++a) {
            if (a % 4 == 0) {
                // The fallback for a row that is absent or unreadable. It makes the session count
                // as not final, and the seeding goes on.
                std::string status = "scheduled";
                try {
                    read_status.reset();
                    read_status.bind(1, appointments[a]);
                    if (read_status.step()) status = read_status.text(0);
                    read_status.reset();
                } catch (const DbError&) {
                    status = "scheduled";
                }
                // The session number runs from 1 to 3 by index, while the final flag depends on
                // the status alone: a completed appointment's session is marked final whatever its
                // number.
                const int session = a % 3 + 1;
                step("FAILED_ATTACH_SAMPLE_TREATMENT_PLAN", [&] {
                    plan.reset();
                    plan.bind(1, core::new_uuid())
                        .bind(2, appointments[a])
                        .bind(3, plans[a % 12])
                        .bind(4, session)
                        .bind(5, status == "completed" ? 1 : 0)
                        .bind(6, "Sesión " + std::to_string(session) + " del plan");
                    plan.run();
                });
            }
            if (a % 5 == 0) {
                step("FAILED_ATTACH_SAMPLE_PRESCRIPTION", [&] {
                    rx.reset();
                    rx.bind(1, core::new_uuid())
                        .bind(2, appointments[a])
                        .bind(3, prescriptions[a % 8])
                        .bind(4, a % 3 + 1);
                    rx.run();
                });
            }
            if (a % 6 == 0) {
                // Never the appointment's own service (a * 3) % 28: the two differ by 4a + 1,
                // which is odd and so no multiple of 28. As a is even here, b is 1 or 15; a = 6
                // gives 43 % 28 = 15.
                const int b = (a * 7 + 1) % 28;
                step("FAILED_CREATE_SAMPLE_APPOINTMENT_SERVICE", [&] {
                    extra.reset();
                    extra.bind(1, core::new_uuid())
                        .bind(2, appointments[a])
                        .bind(3, services[b])
                        .bind(4, static_cast<double>(kServices[b].price));
                    extra.run();
                });
            }
        }
    }
    {
        Statement inv = c.prepare(
            "INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, due_date, subtotal, total, "
            "amount_paid, notes, is_sample) VALUES (?, ?, ?, ?, date('now', '-' || ? || ' days'), date('now', '+30 "
            "days'), ?, ?, ?, ?, 1)");
        Statement line = c.prepare(
            "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, "
            "is_sample) VALUES (?, ?, ?, 1, ?, ?, 'service', 1)");
        Statement pay = c.prepare(
            "INSERT INTO payments (id, invoice_id, amount, payment_method, payment_date, notes, is_sample) VALUES (?, "
            "?, ?, ?, date('now', '-' || ? || ' days'), ?, 1)");
        // Each invoice is written with its one line and, when paid, its payment, in that order
        // because line and payment point to the invoice.
        for (int v = 0; v < 24; ++v) {
            const Service& s = kServices[(v * 5) % 28];
            // One amount serves as subtotal, total, line price and payment, so the figures of an
            // invoice agree. Invoice 1 bills service 5 at 450 and comes to 465.
            const double total = v * 15 + s.price;
            const std::string id = core::new_uuid();
            const std::string number = "INV-" + four(v + 1);
            // Comparing the text, not the pointer. The result decides both amount_paid and whether
            // a payment row follows, which keeps the two in step.
            const bool paid = std::string_view(kInvoiceStatuses[v % 8]) == "paid";
            step("FAILED_CREATE_SAMPLE_INVOICE", [&] {
                inv.reset();
                inv.bind(1, id)
                    .bind(2, number)
                    .bind(3, patients[(v * 3) % 60])
                    .bind(4, kInvoiceStatuses[v % 8])
                    .bind(5, std::to_string(v % 30))
                    .bind(6, total)
                    .bind(7, total)
                    .bind(8, paid ? total : 0.0)
                    .bind(9, std::string("Factura por ") + s.name);
                inv.run();
            });
            step("FAILED_CREATE_SAMPLE_INVOICE_ITEM", [&] {
                line.reset();
                line.bind(1, core::new_uuid()).bind(2, id).bind(3, s.name).bind(4, total).bind(5, total);
                line.run();
            });
            if (!paid) continue;
            step("FAILED_CREATE_SAMPLE_PAYMENT", [&] {
                static const char* const kMethods[3] = {"cash", "card", "transfer"};
                pay.reset();
                // The payment carries the invoice's issue offset, v % 30 days back, so it falls on
                // the day of issue.
                pay.bind(1, core::new_uuid())
                    .bind(2, id)
                    .bind(3, total)
                    .bind(4, kMethods[v % 3])
                    .bind(5, std::to_string(v % 30))
                    .bind(6, "Pago de la factura " + number);
                pay.run();
            });
        }
    }
    step("FAILED_CREATE_SAMPLE_FOLLOW_UP", [&] {
        for (int f = 0; f < 6; ++f) {
            const Followup& fu = kFollowups[f];
            // The offset is one of the fixed numbers above, written into the text.
            const std::string due = std::string("datetime('now', '") + (fu.offset_days >= 0 ? "+" : "-") +
                                    std::to_string(std::abs(fu.offset_days)) + " days', '+9 hours', '+30 minutes')";
            // Prepared anew for each follow-up because the due time is part of the SQL text. An
            // offset of 2 gives datetime('now', '+2 days', '+9 hours', '+30 minutes'), and -1
            // gives '-1 days'.
            Statement st = c.prepare(
                "INSERT INTO patient_followups (id, patient_id, appointment_id, treatment_template_id, reason, notes, "
                "channel, contact_snapshot, due_at, assigned_to_staff_id, completed_at, completed_by_staff_id, "
                "outcome, is_sample) VALUES (?, ?, NULL, NULL, ?, NULL, ?, NULL, " +
                due + ", ?, " + (fu.completed ? "datetime('now', '-2 days')" : "NULL") + ", ?, ?, 1)");
            st.bind(1, core::new_uuid()).bind(2, patients[f]).bind(3, fu.reason).bind(4, fu.channel).bind(5, staff[f]);
            // completed_at, the staff member who completed it and the outcome are set together or
            // left null together, so no follow-up is half done.
            if (fu.completed)
                st.bind(6, staff[f]).bind(7, "Paciente contactado; sin pendientes.");
            else
                st.bind(6, nullptr).bind(7, nullptr);
            st.run();
        }
    });

    // Rows below go into the dental tables; for another practice those stay without sample rows.
    if (!dental) return;
    step("FAILED_CREATE_SAMPLE_DENTAL_CONDITION", [&] {
        Statement st = c.prepare(
            "INSERT INTO dental_conditions (id, patient_id, tooth_fdi, condition_code, status, is_sample) VALUES (?, "
            "?, ?, ?, 'existing', 1)");
        for (int p = 0; p < 24; ++p)
            for (const auto& cond : kConditionSets[static_cast<std::size_t>(p % 6)]) {
                st.reset();
                st.bind(1, core::new_uuid()).bind(2, patients[p]).bind(3, cond.tooth).bind(4, cond.code);
                st.run();
            }
    });
    // Declared outside the step because the treatment item in the next step needs it as parent.
    const std::string procedure = core::new_uuid();
    step("FAILED_CREATE_SAMPLE_PROCEDURE", [&] {
        // The statement is a temporary that lives to the end of this full expression, long enough
        // for the bindings and the run.
        c.prepare(
             "INSERT INTO dental_procedures (id, name, category, default_cost, is_sample) VALUES (?, 'Composite "
             "filling', 'restorative', 120, 1)")
            .bind(1, procedure)
            .run();
    });
    step("FAILED_CREATE_SAMPLE_TREATMENT_ITEM", [&] {
        c.prepare(
             "INSERT INTO dental_treatment_items (id, patient_id, procedure_id, tooth_fdi, status, cost, is_sample) "
             "VALUES (?, ?, ?, 11, 'planned', 120, 1)")
            .bind(1, core::new_uuid())
            .bind(2, patients[0])
            .bind(3, procedure)
            .run();
    });
    // The exam's id is shared in the same way by its three measurements.
    const std::string exam = core::new_uuid();
    step("FAILED_CREATE_SAMPLE_PERIO_EXAM", [&] {
        c.prepare("INSERT INTO perio_exams (id, patient_id, note, is_sample) VALUES (?, ?, 'Baseline', 1)")
            .bind(1, exam)
            .bind(2, patients[0])
            .run();
    });
    step("FAILED_CREATE_SAMPLE_PERIO_MEASUREMENT", [&] {
        Statement st = c.prepare(
            "INSERT INTO perio_measurements (id, perio_exam_id, tooth_fdi, site, pocket_depth_mm, bleeding, "
            "is_sample) VALUES (?, ?, 11, ?, ?, 0, 1)");
        for (const auto& [site, depth] : kPerioSites) {
            st.reset();
            st.bind(1, core::new_uuid()).bind(2, exam).bind(3, site).bind(4, depth);
            st.run();
        }
    });
    step("FAILED_CREATE_SAMPLE_LAB_CASE", [&] {
        c.prepare(
             "INSERT INTO lab_cases (id, patient_id, case_type, lab_vendor, status, cost, is_sample) VALUES (?, ?, "
             "'crown', 'Sample Lab', 'sent', 300, 1)")
            .bind(1, core::new_uuid())
            .bind(2, patients[0])
            .run();
    });
    step("FAILED_CREATE_SAMPLE_RECARE", [&] {
        c.prepare(
             "INSERT INTO patient_recare (id, patient_id, recare_type, interval_months, next_due_at, is_active, "
             "is_sample) VALUES (?, ?, 'hygiene', 6, datetime('now', '+6 months'), 1, 1)")
            .bind(1, core::new_uuid())
            .bind(2, patients[0])
            .run();
    });
}

// Whether the practice profile names the dental specialty; an unreadable
// profile counts as not.
bool practice_is_dental(Connection& c) {
    try {
        Statement st = c.prepare("SELECT specialties FROM practice_profile WHERE id = 'singleton' AND is_deleted = 0");
        if (!st.step()) return false;
        auto s = st.optional_text(0);
        return s && s->find("dental") != std::string::npos;
    } catch (const DbError&) {
        return false;
    }
}

bool has_column(Connection& c, const std::string& table, const char* column) {
    Statement st = c.prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
    st.bind(1, table).bind(2, column);
    st.step();
    return st.int64(0) > 0;
}

// One way in which a child row can point to a parent row. The flag tells whether sample children
// can be told from practice ones; without it each child row counts as the practice's.
struct Reference {
    std::string child, column, parent, parent_column;
    bool child_has_sample_flag;
};

// Every foreign key of the database's tables, read once from its own schema.
std::vector<Reference> foreign_keys(Connection& c) {
    std::vector<std::string> tables;
    {
        // An underscore is a wildcard in LIKE, so it is escaped: the filter drops SQLite's own
        // sqlite_ tables but keeps a table named, say, sqlitedata.
        Statement st = c.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY "
            "name");
        while (st.step()) tables.push_back(st.text(0));
    }
    std::vector<Reference> out;
    // The column names are quoted because table, from and to are SQL keywords. A null "to" means
    // that the key names no parent column, and id is taken for it.
    Statement fk = c.prepare("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?)");
    for (const auto& child : tables) {
        fk.reset();
        fk.bind(1, child);
        std::vector<Reference> found;
        while (fk.step()) found.push_back({child, fk.text(1), fk.text(0), fk.is_null(2) ? "id" : fk.text(2), false});
        // Tables without foreign keys need no look at their columns.
        if (found.empty()) continue;
        const bool flag = has_column(c, child, "is_sample");
        for (auto& r : found) {
            r.child_has_sample_flag = flag;
            out.push_back(std::move(r));
        }
    }
    // The undeclared links come from the fixed list, so both the table and its column are checked
    // first; a query naming an absent one would fail the whole clearing.
    for (const Link& l : kLinks)
        if (has_column(c, l.child, l.column))
            out.push_back({l.child, l.column, l.parent, "id", has_column(c, l.child, "is_sample")});
    return out;
}

// The condition "a row of the practice points to this <parent> row": one
// EXISTS per reference to the parent. The names come from the database's own
// schema and pass the identifier check before they reach SQL text.
std::string adoption_condition(const std::vector<Reference>& refs, const std::string& parent) {
    // Stays empty when nothing refers to the parent. The caller must then skip the table, since an
    // empty text inside its brackets would be no valid SQL.
    std::string joined;
    for (const auto& r : refs) {
        if (r.parent != parent) continue;
        if (!joined.empty()) joined += " OR ";
        // The alias x keeps child and parent apart when they are the same table, as with
        // appointments.recurrence_parent_id. For services one part reads: EXISTS (SELECT 1 FROM
        // appointments x WHERE x.service_id = services.id AND COALESCE(x.is_sample, 0) = 0).
        // COALESCE makes a null flag count as a practice row.
        joined += "EXISTS (SELECT 1 FROM " + checked_identifier(r.child) + " x WHERE x." +
                  checked_identifier(r.column) + " = " + checked_identifier(parent) + "." +
                  checked_identifier(r.parent_column) +
                  (r.child_has_sample_flag ? " AND COALESCE(x.is_sample, 0) = 0" : "") + ")";
    }
    return joined;
}

}  // namespace

// Patients stand for the whole set, as seeding commits all its tables together.
bool has_sample_data(Pool& pool) {
    try {
        return pool.query_int("SELECT COUNT(*) FROM patients WHERE is_sample = 1") > 0;
    } catch (const DbError& e) {
        throw db::refusal_behind_code("FAILED_CHECK_SAMPLE_DATA", e);
    }
}

std::string create_sample_dataset(Pool& pool) {
    // Taken before the connection, so a second request waits its turn without keeping a connection
    // from others.
    auto turn = sample_work().enter();
    try {
        auto conn = pool.acquire();
        Connection& c = *conn;
        // Held in an optional so that the transaction can begin inside a step, which words a
        // failure to begin, and still live until the commit. Leaving early by an exception skips
        // that commit.
        std::optional<Transaction> tx;
        const std::int64_t existing = step("FAILED_CHECK_EXISTING_SAMPLE_DATA", [&] {
            tx.emplace(c);
            return c.query_int("SELECT COUNT(*) FROM patients WHERE is_sample = 1");
        });
        // Read before the first insert. A later mark would leave the captures of rows written
        // before it.
        const std::int64_t mark = step("FAILED_READ_SAMPLE_CAPTURE_MARK", [&] { return read_capture_mark(c); });
        // The count was read in the same transaction that would insert, so no other writer can add
        // a set between check and insert.
        if (existing > 0)
            throw SampleError(core::refusal("SAMPLE_DATA_ALREADY_EXISTS_SAMPLE", {std::to_string(existing)}));
        seed(c, practice_is_dental(c));
        step("FAILED_CLEAR_SAMPLE_CAPTURES", [&] {
            // Discarding belongs to the transaction as well: the rows never become visible with
            // their captures still there.
            discard_captures_after(c, mark);
            tx->commit();
        });
    } catch (const SampleError& e) {
        // Copies the base part, so callers receive a plain CommandError with its code and never
        // see the private type.
        throw core::CommandError(e);
    } catch (const DbError& e) {
        // Reached by failures outside the steps, such as a time-out while waiting for a
        // connection.
        throw db::refusal_behind_code("FAILED_CHECK_EXISTING_SAMPLE_DATA", e);
    }
    return "Se crearon los datos de muestra: 60 pacientes, 165 citas, 28 servicios, 100 artículos de inventario, 12 "
           "planes de tratamiento.";
}

std::string clear_sample_data(Pool& pool) {
    auto turn = sample_work().enter();
    try {
        auto conn = pool.acquire();
        Connection& c = *conn;
        std::optional<Transaction> tx;
        // The mark comes before the flag updates and the deletes, so the captures of both are
        // discarded at the end.
        const std::int64_t mark = step("FAILED_CLEAR_SAMPLE_DATA", [&] {
            tx.emplace(c);
            return read_capture_mark(c);
        });
        // Adoption, to a fixed point: a kept row may in turn point to sample rows.
        const auto refs = step("FAILED_CLEAR_SAMPLE_DATA", [&] { return foreign_keys(c); });
        // Built once, as the schema does not change while the loop runs. Tables that nothing
        // points to are left out, since none of their rows can be adopted.
        std::vector<std::pair<std::string, std::string>> conditions;
        for (const char* table : kClearOrder) {
            std::string cond = adoption_condition(refs, table);
            if (!cond.empty()) conditions.emplace_back(table, std::move(cond));
        }
        // Ends for certain: flags only go from 1 to 0, and another pass needs at least one such
        // change. Most chains settle in one pass because children come first in the list. A kept
        // invoice line that names a dental treatment item needs a second one, as
        // dental_treatment_items is visited earlier.
        for (bool changed = true; changed;) {
            changed = false;
            for (const auto& [table, cond] : conditions) {
                // The bindings are named in the capture: clang-tidy's clang
                // (14) cannot capture a structured binding implicitly.
                auto retire = [&, &table = table, &cond = cond] {
                    // Counts the rows adopted now; rows adopted in earlier passes no longer match
                    // is_sample = 1 and act as practice rows in the other conditions.
                    return c
                        .prepare("UPDATE " + checked_identifier(table) +
                                 " SET is_sample = 0 WHERE is_sample = 1 AND (" + cond + ")")
                        .run();
                };
                std::int64_t n = table == "inventory_items"
                                     ? step("FAILED_RETIRE_ADOPTED_SAMPLE_INVENTORY_ITEMS", retire)
                                     : step("FAILED_RETIRE_ADOPTED_SAMPLE_ROWS", {table}, retire);
                if (n > 0) changed = true;
            }
        }
        // Must follow the finished loop: deleting earlier would remove rows that a later pass
        // would have kept. The list's order removes children before the rows they refer to.
        for (const char* table : kClearOrder) {
            step("FAILED_CLEAR_SAMPLE_DATA_FROM_TABLE", {table},
                 [&] { c.execute(std::string("DELETE FROM ") + checked_identifier(table) + " WHERE is_sample = 1"); });
        }
        step("FAILED_CLEAR_SAMPLE_DATA", [&] {
            discard_captures_after(c, mark);
            tx->commit();
        });
    } catch (const SampleError& e) {
        throw core::CommandError(e);
    } catch (const DbError& e) {
        throw db::refusal_behind_code("FAILED_CLEAR_SAMPLE_DATA", e);
    }
    return "Se eliminaron los datos de muestra";
}

}  // namespace talvenora::db
