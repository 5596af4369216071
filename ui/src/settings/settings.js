import { applyColor, widgetPalette } from '../shared/shared.js';
import { heroUrl } from '../shared/hero.js';
import './settings.css';

document.getElementById('brand-mark').src = heroUrl;
applyColor(document.getElementById('preview-pill'), widgetPalette[0].id);
