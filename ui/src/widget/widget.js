import { LevelBars } from '../bars/bars.js';
import { mountWidget } from './controller.js';
import './widget.css';

mountWidget({ bars: new LevelBars(document.getElementById('wave')) });
